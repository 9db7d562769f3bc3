// Threads that run managed code and autorelease, ending by every route: a
// managed thread that returns, calls pthread_exit or is aborted; a native
// thread (returning or calling pthread_exit) that sends a message to a
// managed method; an NSThread and a thread of performSelectorInBackground:.
// What each autoreleased must be released when its thread ends, once, and
// the process must end with Main's code. The "queue-" scenarios enter
// managed code on an operation queue's worker (a method, nested methods, a
// method of a generated class, a retain and release of a peer-owning
// object, its last release), which still idles in native code when Main
// returns: the process must end at once all the same. Prints "name=value"
// lines.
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

	// A native-to-managed call inside another on the same thread: the inner
	// one's end must leave the thread as the outer one needs it.
	[Export ("nestedCanaries:")]
	public void NestedCanaries (NSObject ignored)
	{
		Messaging.void_objc_msgSend_IntPtr (Handle, Selector.GetHandle ("autoreleaseCanary:"), IntPtr.Zero);
		GC.Collect ();
		ThreadEndApp.AutoreleaseCanary ();
		ThreadEndApp.NestedDone = true;
	}

	// Drains, from managed code, the pool that holds the end of the
	// worker's burst: the thread must stay attached under this method.
	[Export ("drainUnderEntry:")]
	public void DrainUnderEntry (NSObject ignored)
	{
		ThreadEndApp.DrainCurrentPool ();
		GC.Collect ();
		ThreadEndApp.AutoreleaseCanary ();
		ThreadEndApp.DrainDone = true;
	}
}

static class ThreadEndApp {
	[DllImport ("__Internal")]
	static extern int bridge_test_canary_deallocs ();

	[DllImport ("__Internal")]
	static extern void pthread_exit (IntPtr value);

	[DllImport ("__Internal")]
	static extern void thread_test_send_on_native_thread (IntPtr obj, IntPtr selector, bool exit_thread);

	[DllImport ("__Internal")]
	static extern void thread_test_run_on_queue (IntPtr obj, IntPtr selector, int action);

	[DllImport ("__Internal")]
	static extern int thread_test_call_block_on_queue (IntPtr block, int value);

	[DllImport ("__Internal")]
	static extern void objc_setAssociatedObject (IntPtr obj, IntPtr key, IntPtr value, UIntPtr policy);

	static readonly IntPtr canary_key = Marshal.AllocHGlobal (1);

	internal static bool NestedDone;

	internal static bool DrainDone;

	[DllImport ("__Internal", EntryPoint = "thread_test_drain_current_pool")]
	internal static extern void DrainCurrentPool ();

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
		case "queue-method":
			thread_test_run_on_queue (worker.Handle, selector, 0);
			break;
		case "queue-nested":
			thread_test_run_on_queue (worker.Handle, Sel ("nestedCanaries:"), 0);
			Print ("nested-done", NestedDone);
			Print ("canary-deallocs", WaitForDeallocs (2));
			return 0;
		case "queue-drain-under-entry":
			thread_test_run_on_queue (worker.Handle, Sel ("drainUnderEntry:"), 3);
			Print ("drain-done", DrainDone);
			Print ("canary-deallocs", WaitForDeallocs (2));
			return 0;
		case "queue-generated":
			var probe = new MarshalProbe ();
			thread_test_run_on_queue (probe.Handle, Sel ("echo:"), 0);
			Print ("probe-calls", MarshalProbe.Calls);
			GC.KeepAlive (probe);
			return 0;
		case "queue-block":
			// A block made from a managed delegate, called by the worker.
			var adder = new MarshalProbe ();
			IntPtr block = Messaging.IntPtr_objc_msgSend_int (adder.Handle, Sel ("adder:"), 5);
			Print ("block-result", thread_test_call_block_on_queue (block, 1));
			GC.KeepAlive (adder);
			return 0;
		case "queue-retain":
			// A retain and a release by the worker switch the peer's handle
			// to strong and back to weak.
			thread_test_run_on_queue (worker.Handle, IntPtr.Zero, 2);
			Print ("retain-count", Messaging.IntPtr_objc_msgSend (worker.Handle, Sel ("retainCount")));
			GC.KeepAlive (worker);
			return 0;
		case "queue-dealloc":
		case "queue-dealloc-in-drain":
			// The worker releases the last reference of an object whose
			// peer was disposed; its canary goes with it.
			var doomed = new Worker ();
			IntPtr canary = Messaging.IntPtr_objc_msgSend (Class.GetHandle ("BridgeTestCanary"), Sel ("new"));
			objc_setAssociatedObject (doomed.Handle, canary_key, canary, (UIntPtr) 1);
			Messaging.void_objc_msgSend (canary, Sel ("release"));
			IntPtr handle = Messaging.IntPtr_objc_msgSend (doomed.Handle, Sel ("retain"));
			doomed.Dispose ();
			thread_test_run_on_queue (handle, IntPtr.Zero, args [0] == "queue-dealloc" ? 1 : 4);
			break;
		default:
			Console.Error.WriteLine ("usage: ThreadEndApp managed-return|managed-pthread-exit|managed-abort|native-return|native-pthread-exit|nsthread|background|queue-method|queue-nested|queue-drain-under-entry|queue-generated|queue-retain|queue-dealloc|queue-dealloc-in-drain|queue-block");
			return 2;
		}
		Print ("canary-deallocs", WaitForDeallocs (1));
		GC.KeepAlive (worker);
		return 0;
	}
}
