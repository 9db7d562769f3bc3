// The demo app: shows that it runs inside the launcher by calling into the
// host and sending Objective-C messages. "exit=N" sets the exit code.
using System;
using System.Runtime.InteropServices;
using Foundation;
using ObjCRuntime;

// A managed subclass: the runtime registers an Objective-C class for it, and a
// native message to add: runs Add.
[Register ("DemoCounter")]
class Counter : NSObject {
	int total;

	[Export ("add:")]
	public int Add (int n) => total += n;
}

static class DemoApp {
	[DllImport ("__Internal")]
	static extern IntPtr brevane_get_bundle_path ();

	static int Main (string [] args)
	{
		int exitCode = 0;
		Console.WriteLine ("DemoApp: {0} argument(s)", args.Length);
		for (int i = 0; i < args.Length; i++) {
			Console.WriteLine ("  [{0}] {1}", i, args [i]);
			if (args [i].StartsWith ("exit=", StringComparison.Ordinal))
				exitCode = int.Parse (args [i].Substring (5));
		}

		Console.WriteLine ("bundle: {0}", Marshal.PtrToStringAnsi (brevane_get_bundle_path ()));

		// A native string made by a class method, measured by the native side.
		string text = "Hello from the managed side";
		IntPtr utf8 = Marshal.StringToHGlobalAnsi (text);
		try {
			IntPtr str = Messaging.IntPtr_objc_msgSend_IntPtr (Class.GetHandle ("NSString"), Selector.GetHandle ("stringWithUTF8String:"), utf8);
			ulong length = Messaging.ulong_objc_msgSend (str, Selector.GetHandle ("length"));
			Console.WriteLine ("[NSString stringWithUTF8String:\"{0}\"].length = {1}", text, length);
		} finally {
			Marshal.FreeHGlobal (utf8);
		}

		// The same through the binding's peers, in a pool of its own.
		using (new NSAutoreleasePool ())
		using (var greeting = new NSString ("grüß dich")) {
			Console.WriteLine ("NSString \"{0}\" has {1} UTF-16 code units", greeting, greeting.Length);
		}

		// A managed lambda as the block of a native call.
		var words = new NSArray (new NSString ("native"), new NSString ("block"));
		using (var each = new Block ((Action<NSString, ulong, IntPtr>) ((word, index, stop) => Console.WriteLine ("  block saw [{0}] {1}", index, word))))
			Messaging.void_objc_msgSend_IntPtr (words.Handle, Selector.GetHandle ("enumerateObjectsUsingBlock:"), each.Handle);

		// A native message into a managed method, and the same peer back from
		// the native pointer.
		var counter = new Counter ();
		IntPtr add = Selector.GetHandle ("add:");
		Messaging.int_objc_msgSend_int (counter.Handle, add, 5);
		int total = Messaging.int_objc_msgSend_int (counter.Handle, add, 7);
		Console.WriteLine ("[counter add:5], [counter add:7] = {0}; same peer: {1}", total,
			ReferenceEquals (Runtime.GetNSObject<Counter> (counter.Handle), counter));

		Console.WriteLine ("DemoApp: exiting with {0}", exitCode);
		return exitCode;
	}
}
