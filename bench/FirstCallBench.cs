// The first native messages to methods of a generated class, each timed
// alone: the first of the process, the first of each further method, and a
// later one; then the steady state. Prints "NAME=MICROSECONDS" lines for
// first_call_bench.
using System;
using System.Diagnostics;
using Foundation;
using ObjCRuntime;

static class FirstCallBench {
	static void Time (string name, Action send)
	{
		var watch = Stopwatch.StartNew ();
		send ();
		watch.Stop ();
		Console.WriteLine ("{0}={1:F1}", name, watch.Elapsed.TotalMilliseconds * 1000);
	}

	static int Main ()
	{
		var probe = new MarshalProbe ();
		IntPtr handle = probe.Handle;
		IntPtr cls = Class.GetHandle ("__BrevaneMarshalProbe");
		IntPtr value_or_throw = Selector.GetHandle ("valueOrThrow:"), echo = Selector.GetHandle ("echo:");
		IntPtr make_string = Selector.GetHandle ("makeString"), shared = Selector.GetHandle ("shared");
		IntPtr shout = Selector.GetHandle ("shout:");
		Time ("first of the process (valueOrThrow:)", () => Messaging.int_objc_msgSend_int (handle, value_or_throw, 0));
		Time ("first of echo:", () => Messaging.IntPtr_objc_msgSend_IntPtr (handle, echo, handle));
		Time ("first of makeString", () => Messaging.IntPtr_objc_msgSend (handle, make_string));
		Time ("first of the class method shared", () => Messaging.int_objc_msgSend (cls, shared));
		Time ("first of shout:", () => Messaging.IntPtr_objc_msgSend_IntPtr (handle, shout, IntPtr.Zero));
		Time ("later valueOrThrow:", () => Messaging.int_objc_msgSend_int (handle, value_or_throw, 0));
		// Then the steady state, per message (nanoseconds, not microseconds).
		const int calls = 200000;
		var watch = Stopwatch.StartNew ();
		for (int i = 0; i < calls; i++)
			Messaging.int_objc_msgSend_int (handle, value_or_throw, 0);
		watch.Stop ();
		Console.WriteLine ("steady valueOrThrow:, ns per message={0:F1}", watch.Elapsed.TotalMilliseconds * 1e6 / calls);
		GC.KeepAlive (probe);
		return 0;
	}
}
