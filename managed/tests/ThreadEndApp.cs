// Threads that run managed code and autorelease, ending by every route: a
// managed thread that returns, calls pthread_exit or is aborted; a native
// thread (returning or calling pthread_exit) that sends a message to a
// managed method; an NSThread and a thread of performSelectorInBackground:.
// What each autoreleased must be released when its thread ends, once, and
// the process must end with Main's code. Prints "name=value" lines.
using System;
using System.Runtime.InteropServices;
using System.Threading;
using Foundation;
using ObjCRuntime;

[Register ("ThreadEndWorker")]
class Worker : NSObject {
	// Autoreleases a new canary on the calling thread, with no pool of its own.
	[Export ("autoreleaseCanary:")]
	public void AutoreleaseCanary (NSObject ignored)
	{
		ThreadEndApp.AutoreleaseCanary ();
	}
}

static class ThreadEndApp {
	[DllImport ("__Internal")]
	static extern int bridge_test_canary_deallocs ();

	[DllImport ("__Internal")]
	static extern void pthread_exit (IntPtr value);

	[DllImport ("__Internal")]
	static extern void thread_test_send_on_native_thread (IntPtr obj, IntPtr selector, bool exit_thread);

	[DllImport ("/usr/lib/libobjc.dylib", EntryPoint = "objc_msgSend")]
	static extern void void_objc_msgSend_IntPtr_IntPtr_IntPtr (IntPtr receiver, IntPtr selector, IntPtr arg1, IntPtr arg2, IntPtr arg3);

	static IntPtr Sel (string name) => Selector.GetHandle (name);

	static void Print (string name, object value) => Console.WriteLine ("{0}={1}", name, value);

	internal static void AutoreleaseCanary ()
	{
		IntPtr canary = Messaging.IntPtr_objc_msgSend (Class.GetHandle ("BridgeTestCanary"), Sel ("new"));
		Messaging.IntPtr_objc_msgSend (canary, Sel ("autorelease"));
	}

	// Waits (a thread's end is not joined for NSThreads) until `count`
	// canaries are gone or a generous time has passed.
	static int WaitForDeallocs (int count)
	{
		for (int i = 0; i < 1000 && bridge_test_canary_deallocs () < count; i++)
			Thread.Sleep (10);
		return bridge_test_canary_deallocs ();
	}

	static void RunManagedThread (ThreadStart body)
	{
		var thread = new Thread (body);
		thread.Start ();
		thread.Join ();
	}

	static int Main (string [] args)
	{
		var worker = new Worker ();
		IntPtr selector = Sel ("autoreleaseCanary:");
		switch (args.Length > 0 ? args [0] : "") {
		case "managed-return":
			RunManagedThread (AutoreleaseCanary);
			break;
		case "managed-pthread-exit":
			RunManagedThread (() => {
				AutoreleaseCanary ();
				pthread_exit (IntPtr.Zero);
			});
			break;
		case "managed-abort":
			var started = new ManualResetEventSlim ();
			var aborted = new Thread (() => {
				AutoreleaseCanary ();
				started.Set ();
				while (true)
					Thread.Sleep (1);
			});
			aborted.Start ();
			started.Wait ();
#pragma warning disable 618 // Thread.Abort, one of the routes a thread ends by
			aborted.Abort ();
#pragma warning restore 618
			aborted.Join ();
			break;
		case "native-return":
			thread_test_send_on_native_thread (worker.Handle, selector, false);
			break;
		case "native-pthread-exit":
			thread_test_send_on_native_thread (worker.Handle, selector, true);
			break;
		case "nsthread":
			void_objc_msgSend_IntPtr_IntPtr_IntPtr (Class.GetHandle ("NSThread"), Sel ("detachNewThreadSelector:toTarget:withObject:"), selector, worker.Handle, IntPtr.Zero);
			break;
		case "background":
			Messaging.void_objc_msgSend_IntPtr_IntPtr (worker.Handle, Sel ("performSelectorInBackground:withObject:"), selector, IntPtr.Zero);
			break;
		default:
			Console.Error.WriteLine ("usage: ThreadEndApp managed-return|managed-pthread-exit|managed-abort|native-return|native-pthread-exit|nsthread|background");
			return 2;
		}
		Print ("canary-deallocs", WaitForDeallocs (1));
		GC.KeepAlive (worker);
		return 0;
	}
}
