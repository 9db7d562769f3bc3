// Native messages into managed methods sent from managed threads through the
// binding's message send, so that each arrives inside a platform invocation
// (GC-safe under cooperative and hybrid suspension), while other threads
// allocate and collect. Every message takes or returns objects the host
// holds in native frames: peers made for the call, managed strings, boxed
// structures, managed exceptions. Prints "entry-state-wrong=N" (results
// that came back wrong, or exceptions that did not come back as thrown) and
// "entry-state-calls=N".
//
// Arguments: "rounds=N" per sending thread (default 600), "senders=N"
// (default 3), "churners=N" (default 2), "warm=all" (default), "warm=app"
// or "warm=none": which methods get their first call on the main thread
// alone before the senders start; the others' first calls come from all
// senders at once (released by one barrier), as queues and delegates make
// them.
using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using System.Threading;
using CoreImage;
using Foundation;
using ObjCRuntime;

[StructLayout (LayoutKind.Sequential)]
struct PointD {
	public double X, Y;
}

// An app class: its methods run through the dynamic engine.
[Register ("EntryTarget")]
class EntryTarget : NSObject {
	public EntryTarget ()
	{
	}

	protected EntryTarget (IntPtr handle) : base (handle)
	{
	}

	// The argument with the larger native handle: a stale peer gives a
	// wrong handle or faults.
	[Export ("pick:or:")]
	public NSObject Pick (NSObject a, NSObject b) => a.Handle.ToInt64 () > b.Handle.ToInt64 () ? a : b;

	[Export ("wrap:")]
	public string Wrap (string text) => "[" + text + "]";

	[Export ("offset:by:")]
	public PointD Offset (PointD point, double delta) => new PointD { X = point.X + delta, Y = point.Y * delta };

	[Export ("fail:")]
	public void Fail (string message)
	{
		throw new InvalidOperationException (message);
	}
}

static class EntryStateApp {
	const string LIBOBJC = "/usr/lib/libobjc.dylib";

	[DllImport (LIBOBJC, EntryPoint = "objc_msgSend")]
	static extern PointD PointD_objc_msgSend_PointD_double (IntPtr receiver, IntPtr selector, PointD point, double delta);

	[DllImport (LIBOBJC, EntryPoint = "objc_msgSend_stret")]
	static extern void CIExtent_objc_msgSend_stret_CIExtent (out CIExtent result, IntPtr receiver, IntPtr selector, CIExtent extent);

	static IntPtr Sel (string name) => Selector.GetHandle (name);

	static readonly IntPtr sel_new = Sel ("new");
	static readonly IntPtr sel_release = Sel ("release");
	static readonly IntPtr sel_pick = Sel ("pick:or:");
	static readonly IntPtr sel_wrap = Sel ("wrap:");
	static readonly IntPtr sel_offset = Sel ("offset:by:");
	static readonly IntPtr sel_fail = Sel ("fail:");
	static readonly IntPtr sel_echo = Sel ("echo:");
	static readonly IntPtr sel_shout = Sel ("shout:");
	static readonly IntPtr sel_grow = Sel ("grow:");
	static readonly IntPtr sel_probe_fail = Sel ("fail:");
	static readonly IntPtr nsobject_class = Class.GetHandle ("NSObject");

	static int wrong;
	static int calls;
	static readonly object report_lock = new object ();
	static readonly List<string> reports = new List<string> ();
	static volatile bool stop;

	static void Wrong (string what)
	{
		Interlocked.Increment (ref wrong);
		lock (report_lock) {
			if (reports.Count < 5)
				reports.Add (what);
		}
	}

	static void Check (bool ok, string what)
	{
		Interlocked.Increment (ref calls);
		if (!ok)
			Wrong (what);
	}

	// A native object with no peer yet: the message makes a young one.
	static IntPtr NewNative () => Messaging.IntPtr_objc_msgSend (nsobject_class, sel_new);

	static void Release (IntPtr obj) => Messaging.void_objc_msgSend (obj, sel_release);

	static void ExpectThrown (Action send, string message, string what)
	{
		try {
			send ();
			Check (false, what + ": nothing thrown");
		} catch (Exception e) {
			Check (e.Message == message, what + ": " + e.GetType ().FullName + ": " + e.Message);
		}
	}

	static void Send (EntryTarget target, MarshalProbe probe, int thread, int round)
	{
		IntPtr h = target.Handle;
		IntPtr a = NewNative (), b = NewNative ();
		IntPtr picked = Messaging.IntPtr_objc_msgSend_IntPtr_IntPtr (h, sel_pick, a, b);
		Check (picked == (a.ToInt64 () > b.ToInt64 () ? a : b), "pick:or:");
		IntPtr echoed = Messaging.IntPtr_objc_msgSend_IntPtr (probe.Handle, sel_echo, a);
		Check (echoed == a, "echo:");
		Release (a);
		Release (b);

		string text = "t" + thread + "-" + round;
		using (var native = new NSString (text)) {
			Check (NSString.FromHandle (Messaging.IntPtr_objc_msgSend_IntPtr (h, sel_wrap, native.Handle)) == "[" + text + "]", "wrap:");
			Check (NSString.FromHandle (Messaging.IntPtr_objc_msgSend_IntPtr (probe.Handle, sel_shout, native.Handle)) == text.ToUpperInvariant () + "!", "shout:");
			ExpectThrown (() => Messaging.void_objc_msgSend_IntPtr (h, sel_fail, native.Handle), text, "fail:");
			ExpectThrown (() => Messaging.IntPtr_objc_msgSend_IntPtr (probe.Handle, sel_probe_fail, native.Handle), text, "probe fail:");
		}

		PointD p = PointD_objc_msgSend_PointD_double (h, sel_offset, new PointD { X = round, Y = thread }, 2);
		Check (p.X == round + 2 && p.Y == thread * 2, "offset:by:");
		var extent = new CIExtent { Origin = new CISamplePoint { X = thread, Y = round }, Width = round, Height = 3 };
		CIExtent grown;
		CIExtent_objc_msgSend_stret_CIExtent (out grown, probe.Handle, sel_grow, extent);
		Check (grown.Origin.X == thread && grown.Origin.Y == round && grown.Width == round * 2 && grown.Height == 6, "grow:");
	}

	// Young objects on every side, and collections of the nursery and of
	// the whole heap between them.
	static void Churn ()
	{
		var keep = new object [64];
		for (int n = 0; !stop; n++) {
			keep [n & 63] = new byte [16 + (n & 127)];
			keep [(n + 7) & 63] = new string ('x', n & 31);
			if ((n & 255) == 0)
				GC.Collect (0);
			if ((n & 8191) == 0)
				GC.Collect ();
		}
	}

	// The app class's methods alone, each called once.
	static void WarmApp (EntryTarget target)
	{
		IntPtr h = target.Handle;
		IntPtr a = NewNative (), b = NewNative ();
		Messaging.IntPtr_objc_msgSend_IntPtr_IntPtr (h, sel_pick, a, b);
		Release (a);
		Release (b);
		using (var native = new NSString ("warm")) {
			Messaging.IntPtr_objc_msgSend_IntPtr (h, sel_wrap, native.Handle);
			ExpectThrown (() => Messaging.void_objc_msgSend_IntPtr (h, sel_fail, native.Handle), "warm", "fail:");
		}
		PointD_objc_msgSend_PointD_double (h, sel_offset, new PointD (), 2);
	}

	static string StringOption (string [] args, string name, string fallback)
	{
		foreach (string arg in args) {
			if (arg.StartsWith (name + "=", StringComparison.Ordinal))
				return arg.Substring (name.Length + 1);
		}
		return fallback;
	}

	static int Option (string [] args, string name, int fallback) => int.Parse (StringOption (args, name, fallback.ToString ()));

	static int Main (string [] args)
	{
		int rounds = Option (args, "rounds", 600);
		int senders = Option (args, "senders", 3);
		int churners = Option (args, "churners", 2);
		var target = new EntryTarget ();
		var probe = new MarshalProbe ();

		// By default every method's first call is made on this thread
		// alone, so the other checks stay apart from the first-call storm.
		// The app class's methods run its own ahead-of-time code, whose
		// first calls from several threads at once the runtime does not
		// survive either (a fault of its own, outside what this app checks).
		string warm = StringOption (args, "warm", "all");
		if (warm == "all")
			Send (target, probe, 0, 0);
		else if (warm == "app")
			WarmApp (target);
		wrong = calls = 0;
		var start = new Barrier (senders);

		var threads = new List<Thread> ();
		for (int c = 0; c < churners; c++)
			threads.Add (new Thread (Churn));
		var sending = new List<Thread> ();
		for (int s = 0; s < senders; s++) {
			int thread = s;
			sending.Add (new Thread (() => {
				start.SignalAndWait ();
				for (int round = 0; round < rounds; round++)
					Send (target, probe, thread, round);
			}));
		}
		foreach (Thread t in threads)
			t.Start ();
		foreach (Thread t in sending)
			t.Start ();
		foreach (Thread t in sending)
			t.Join ();
		stop = true;
		foreach (Thread t in threads)
			t.Join ();

		GC.KeepAlive (target);
		GC.KeepAlive (probe);
		lock (report_lock) {
			foreach (string report in reports)
				Console.WriteLine ("wrong {0}", report);
		}
		Console.WriteLine ("entry-state-wrong={0}", wrong);
		Console.WriteLine ("entry-state-calls={0}", calls);
		return 0;
	}
}
