// The app the command-line IDE debugs: a method that native code calls (the
// managed send reaches the native class, whose method is the managed
// export), an object-valued property, and an Objective-C exception that
// reaches managed code. The tests find lines by the markers in comments.
using System;
using Foundation;
using ObjCRuntime;

[Register ("IdeCounter")]
class IdeCounter : NSObject {
	int total;

	public string Label { get; set; }
	public IdeCounter Partner { get; set; }

	public string Describe (int n)
	{
		return Label + " " + n; // marker: describe-body
	}

	[Export ("add:")]
	public int Add (int n)
	{
		int before = total; // marker: add-first
		total = before + n; // marker: add-second
		return total;
	}
}

static class IdeApp {
	static int Main (string[] args)
	{
		Console.WriteLine ("ide app started");
		var counter = new IdeCounter { Label = "tally" };
		counter.Partner = new IdeCounter { Label = "partner" };
		int sum = Messaging.int_objc_msgSend_int (counter.Handle, Selector.GetHandle ("add:"), 5);
		int after = sum + 1; // marker: after-native
		Console.WriteLine ("ide result " + after);
		string text = counter.Describe (after); // marker: step-into
		Console.WriteLine ("ide described " + text); // marker: after-describe

		// marker: blank-line
		try {
			Messaging.void_objc_msgSend (counter.Handle, Selector.GetHandle ("noSuchSelector"));
		} catch (Exception e) {
			Console.WriteLine ("caught " + e.GetType ().Name);
		}
		Console.Error.WriteLine ("ide app ends");
		int code = args.Length > 0 ? int.Parse (args [0]) : after;
		if (args.Length > 1 && args [1] == "exit")
			Environment.Exit (code);
		return code;
	}
}
