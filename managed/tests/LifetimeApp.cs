// Peers of an app type handed to native code: kept alive by native
// references alone, freed once native code lets go, and stable under
// concurrent retains and releases. Prints one "name=value" line per check.
using System;
using System.Collections.Generic;
using System.Reflection;
using System.Runtime.CompilerServices;
using System.Runtime.InteropServices;
using System.Threading;
using Foundation;
using ObjCRuntime;

[Register ("LifetimeCounter")]
class Counter : NSObject {
	public int Value;

	public Counter (int value)
	{
		Value = value;
	}

	protected Counter (IntPtr handle) : base (handle)
	{
	}

	// The peer the last native "value" message ran on.
	public static Counter LastReceiver;

	[Export ("value")]
	public int GetValue ()
	{
		LastReceiver = this;
		return Value;
	}
}

// An app type that wraps objects of a framework class: its peers carry state
// that a new peer would not have, so a toggle reference keeps them alive
// while native code holds their objects.
class Holder : NSObject {
	public int State;

	public Holder (IntPtr handle) : base (handle)
	{
	}
}

static class LifetimeApp {
	const uint WeakBit = 0x40000000;
	const uint ManagedRefBit = 0x80000000;
	static readonly IntPtr canary_key = Marshal.AllocHGlobal (1);

	[DllImport ("__Internal")]
	static extern uint brevane_get_gchandle_with_flags (IntPtr obj);

	[DllImport ("__Internal")]
	static extern void objc_setAssociatedObject (IntPtr obj, IntPtr key, IntPtr value, UIntPtr policy);

	[DllImport ("__Internal")]
	static extern int bridge_test_canary_deallocs ();

	static IntPtr Sel (string name) => Selector.GetHandle (name);

	static void Print (string name, object value) => Console.WriteLine ("{0}={1}", name, value);

	static void Collect ()
	{
		for (int i = 0; i < 3; i++) {
			GC.Collect ();
			GC.WaitForPendingFinalizers ();
		}
	}

	// Everything managed about the counter stays in this frame, which is gone
	// (and so not scanned) when the collections run.
	[MethodImpl (MethodImplOptions.NoInlining)]
	static IntPtr HandToNative (IntPtr array, out WeakReference weak)
	{
		var counter = new Counter (42);
		weak = new WeakReference (counter);
		Print ("fresh-word-weak", (brevane_get_gchandle_with_flags (counter.Handle) & WeakBit) != 0);

		IntPtr canary = Messaging.IntPtr_objc_msgSend (Class.GetHandle ("BridgeTestCanary"), Sel ("new"));
		objc_setAssociatedObject (counter.Handle, canary_key, canary, (UIntPtr) 1);
		Messaging.void_objc_msgSend (canary, Sel ("release"));

		Messaging.void_objc_msgSend_IntPtr (array, Sel ("addObject:"), counter.Handle);
		return counter.Handle;
	}

	[MethodImpl (MethodImplOptions.NoInlining)]
	static void CheckPeerCameBack (IntPtr handle, WeakReference weak)
	{
		var back = Runtime.GetNSObject<Counter> (handle);
		Print ("same-peer", ReferenceEquals (back, weak.Target));
		Print ("value", back.Value);
	}

	static int Lifetime ()
	{
		IntPtr array = Messaging.IntPtr_objc_msgSend (Messaging.IntPtr_objc_msgSend (Class.GetHandle ("NSMutableArray"), Sel ("alloc")), Sel ("init"));
		WeakReference weak;
		IntPtr handle = HandToNative (array, out weak);
		uint word = brevane_get_gchandle_with_flags (handle);
		Print ("held-word-strong", (word & WeakBit) == 0 && (word & ManagedRefBit) != 0);

		Collect ();
		Print ("alive-while-held", weak.IsAlive);
		CheckPeerCameBack (handle, weak);

		Messaging.void_objc_msgSend (array, Sel ("removeAllObjects"));
		Print ("released-word-weak", (brevane_get_gchandle_with_flags (handle) & WeakBit) != 0);
		Collect ();
		Print ("collected", !weak.IsAlive);
		Print ("canary-deallocs", bridge_test_canary_deallocs ());
		Print ("paired", RuntimeDiagnostics.IsPaired (handle));
		Messaging.void_objc_msgSend (array, Sel ("release"));
		return 0;
	}

	// Many threads retain and release one object while collections run.
	static int Storm ()
	{
		var counter = new Counter (7);
		IntPtr handle = counter.Handle;
		IntPtr retain = Sel ("retain"), release = Sel ("release");
		bool stop = false;
		var collector = new Thread (() => { while (!Volatile.Read (ref stop)) { GC.Collect (); Thread.Sleep (1); } });
		collector.Start ();
		var threads = new Thread [8];
		for (int t = 0; t < threads.Length; t++) {
			threads [t] = new Thread (() => {
				for (int i = 0; i < 20000; i++) {
					Messaging.void_objc_msgSend (handle, retain);
					if ((i & 7) == 0)
						Messaging.void_objc_msgSend (handle, retain);
					Messaging.void_objc_msgSend (handle, release);
					if ((i & 7) == 0)
						Messaging.void_objc_msgSend (handle, release);
				}
			});
			threads [t].Start ();
		}
		// A native thread, which Mono attaches when its release switches the
		// handle, joins the storm.
		bridge_test_retain_storm_start (handle, 200000);
		foreach (var t in threads)
			t.Join ();
		bridge_test_retain_storm_join ();
		Volatile.Write (ref stop, true);
		collector.Join ();

		uint word = brevane_get_gchandle_with_flags (handle);
		Print ("storm-retain-count", Messaging.ulong_objc_msgSend (handle, Sel ("retainCount")));
		Print ("storm-word-weak", (word & WeakBit) != 0 && (word & ManagedRefBit) != 0 && (word & 0x3FFFFFFF) != 0);
		Print ("storm-same-peer", ReferenceEquals (Runtime.GetNSObject (handle), counter));
		Print ("storm-value", counter.Value);
		counter.Dispose ();
		return 0;
	}

	// One thread disposes peers of plain objects whose release ends objects of
	// an app type (so their dealloc notifications run inside the host's
	// release), two threads make peers, one collects. Nothing may hang.
	static int DisposeStorm ()
	{
		const int Rounds = 3000;
		IntPtr alloc = Sel ("alloc"), init = Sel ("init"), add = Sel ("addObject:"), release = Sel ("release");
		IntPtr array_class = Class.GetHandle ("NSMutableArray");
		bool stop = false;
		int disposed = 0;
		var disposer = new Thread (() => {
			for (int i = 0; i < Rounds; i++) {
				IntPtr array = Messaging.IntPtr_objc_msgSend (Messaging.IntPtr_objc_msgSend (array_class, alloc), init);
				NSObject peer = Runtime.GetNSObject (array);
				Messaging.void_objc_msgSend (array, release); // the peer's reference is the only one now
				var counter = new Counter (i);
				Messaging.void_objc_msgSend_IntPtr (array, add, counter.Handle);
				counter.Dispose (); // the array's reference is the only one now
				peer.Dispose ();    // ends the array, which ends the counter's object
				disposed++;
			}
		});
		var makers = new Thread [2];
		for (int t = 0; t < makers.Length; t++) {
			makers [t] = new Thread (() => {
				for (int i = 0; !Volatile.Read (ref stop); i++)
					new Counter (i).Dispose ();
			});
		}
		var collector = new Thread (() => { while (!Volatile.Read (ref stop)) { GC.Collect (); Thread.Sleep (1); } });
		foreach (var t in makers)
			t.Start ();
		collector.Start ();
		disposer.Start ();
		disposer.Join ();
		Volatile.Write (ref stop, true);
		foreach (var t in makers)
			t.Join ();
		collector.Join ();
		Print ("dispose-storm-rounds", disposed);
		return 0;
	}

	// Native code keeps an app-type object whose peer was disposed: lookups and
	// native messages get a new live peer (made through the handle
	// constructor), never the disposed one.
	static int DisposedPeer ()
	{
		IntPtr array = Messaging.IntPtr_objc_msgSend (Messaging.IntPtr_objc_msgSend (Class.GetHandle ("NSMutableArray"), Sel ("alloc")), Sel ("init"));
		var counter = new Counter (5);
		IntPtr handle = counter.Handle;
		Messaging.void_objc_msgSend_IntPtr (array, Sel ("addObject:"), handle);
		counter.Dispose ();

		int value = Messaging.int_objc_msgSend (handle, Sel ("value"));
		Counter receiver = Counter.LastReceiver;
		Print ("message-peer-live", receiver != null && receiver != counter && receiver.Handle == handle);
		Print ("message-value", value);
		NSObject back = Runtime.GetNSObject (handle);
		Print ("lookup-peer-live", back != counter && back.Handle == handle);
		Print ("lookup-same-as-message", back == receiver);
		Print ("typed-lookup-same", Runtime.GetNSObject<Counter> (handle) == receiver);
		uint word = brevane_get_gchandle_with_flags (handle);
		Print ("word-has-managed-ref", (word & ManagedRefBit) != 0);

		Messaging.void_objc_msgSend (array, Sel ("release"));
		receiver.Dispose ();
		return 0;
	}

	[DllImport ("__Internal")]
	static extern void bridge_test_retain_storm_start (IntPtr obj, int rounds);

	[DllImport ("__Internal")]
	static extern void bridge_test_retain_storm_join ();

	[MethodImpl (MethodImplOptions.NoInlining)]
	static IntPtr MakeHolder (out WeakReference weak)
	{
		IntPtr obj = Messaging.IntPtr_objc_msgSend (Messaging.IntPtr_objc_msgSend (Class.GetHandle ("NSMutableArray"), Sel ("alloc")), Sel ("init"));
		var holder = Runtime.GetNSObject<Holder> (obj);
		Messaging.void_objc_msgSend (obj, Sel ("release")); // the peer's reference is the only one
		holder.State = 42;
		weak = new WeakReference (holder);

		IntPtr canary = Messaging.IntPtr_objc_msgSend (Class.GetHandle ("BridgeTestCanary"), Sel ("new"));
		objc_setAssociatedObject (obj, canary_key, canary, (UIntPtr) 1);
		Messaging.void_objc_msgSend (canary, Sel ("release"));
		return obj;
	}

	[MethodImpl (MethodImplOptions.NoInlining)]
	static int StateOf (IntPtr obj) => Runtime.GetNSObject<Holder> (obj).State;

	// Peers of a framework object with managed state: kept while native code
	// holds the object (retain count 2), also while a native thread retains
	// and releases it during collections, and let go at count 1.
	static int Toggle ()
	{
		IntPtr array = Messaging.IntPtr_objc_msgSend (Messaging.IntPtr_objc_msgSend (Class.GetHandle ("NSMutableArray"), Sel ("alloc")), Sel ("init"));
		WeakReference weak;
		IntPtr obj = MakeHolder (out weak);
		Messaging.void_objc_msgSend_IntPtr (array, Sel ("addObject:"), obj);
		Collect ();
		Print ("toggle-kept-at-2", weak.IsAlive);

		bool stop = false;
		var collector = new Thread (() => { while (!Volatile.Read (ref stop)) { GC.Collect (); Thread.Sleep (1); } });
		collector.Start ();
		bridge_test_retain_storm_start (obj, 200000);
		bridge_test_retain_storm_join ();
		Volatile.Write (ref stop, true);
		collector.Join ();
		Collect ();
		Print ("toggle-kept-during-native-retains", weak.IsAlive);
		Print ("toggle-state", StateOf (obj));

		Messaging.void_objc_msgSend (array, Sel ("removeAllObjects"));
		Collect ();
		Print ("toggle-collected-at-1", !weak.IsAlive);
		Print ("toggle-canary-deallocs", bridge_test_canary_deallocs ());
		Messaging.void_objc_msgSend (array, Sel ("release"));
		return 0;
	}

	// Peers made and disposed for the same native objects by several threads
	// at once, while others retain and release those objects, end app-type
	// objects by releases, and collect. With `to_exit` the threads are
	// background threads still at work when Main returns, so the process ends
	// under them. Each GC handle must be freed once, and no object released
	// more often than it was retained.
	static int PeerStorm (bool to_exit)
	{
		const int Objects = 32;
		IntPtr retain = Sel ("retain"), release = Sel ("release"), alloc = Sel ("alloc"), init = Sel ("init"), add = Sel ("addObject:");
		var natives = new IntPtr [Objects];
		for (int i = 0; i < Objects; i++) {
			var counter = new Counter (i);
			natives [i] = counter.Handle;
			Messaging.void_objc_msgSend (counter.Handle, retain); // native code's own reference
			counter.Dispose ();
		}
		bool stop = false;
		var threads = new List<Thread> ();
		for (int t = 0; t < 3; t++) {
			var random = new Random (t);
			threads.Add (new Thread (() => {
				while (!Volatile.Read (ref stop)) {
					NSObject peer = Runtime.GetNSObject (natives [random.Next (Objects)]);
					if (random.Next (2) == 0)
						peer.Dispose ();
				}
			}));
		}
		for (int t = 0; t < 2; t++) {
			var random = new Random (10 + t);
			threads.Add (new Thread (() => {
				while (!Volatile.Read (ref stop)) {
					IntPtr obj = natives [random.Next (Objects)];
					Messaging.void_objc_msgSend (obj, retain);
					Messaging.void_objc_msgSend (obj, release);
				}
			}));
		}
		IntPtr array_class = Class.GetHandle ("NSMutableArray");
		threads.Add (new Thread (() => {
			while (!Volatile.Read (ref stop)) {
				IntPtr array = Messaging.IntPtr_objc_msgSend (Messaging.IntPtr_objc_msgSend (array_class, alloc), init);
				for (int i = 0; i < 8; i++) {
					var counter = new Counter (i);
					Messaging.void_objc_msgSend_IntPtr (array, add, counter.Handle);
					if (i % 2 == 0)
						counter.Dispose (); // the others go with their collected peers
				}
				Messaging.void_objc_msgSend (array, release);
			}
		}));
		threads.Add (new Thread (() => { while (!Volatile.Read (ref stop)) { GC.Collect (); Thread.Sleep (1); } }));
		foreach (var t in threads) {
			t.IsBackground = to_exit;
			t.Start ();
		}
		Thread.Sleep (200);
		if (to_exit) {
			Print ("peer-storm-exiting", true);
			return 0;
		}
		Volatile.Write (ref stop, true);
		foreach (var t in threads)
			t.Join ();
		// Each object has its native reference still, and at most one peer's:
		// a second peer made for it at the same time would hold one more.
		bool held = true;
		foreach (IntPtr obj in natives) {
			ulong count = Messaging.ulong_objc_msgSend (obj, Sel ("retainCount"));
			held &= count == 1 || count == 2;
		}
		Print ("peer-storm-held", held);
		return 0;
	}

	// Threads that ask at the same moment for the peer of an object of an
	// app type that has none: they all get one peer, and the object holds
	// its native reference and that peer's, no more.
	static int PeerRace ()
	{
		const int Threads = 6, Rounds = 3000;
		IntPtr retain = Sel ("retain"), release = Sel ("release"), retain_count = Sel ("retainCount");
		var found = new NSObject [Threads];
		IntPtr obj = IntPtr.Zero;
		int wrong = 0;
		using (var barrier = new Barrier (Threads + 1)) {
			var threads = new List<Thread> ();
			for (int t = 0; t < Threads; t++) {
				int slot = t;
				threads.Add (new Thread (() => {
					for (int round = 0; round < Rounds; round++) {
						barrier.SignalAndWait ();
						found [slot] = Runtime.GetNSObject (Volatile.Read (ref obj));
						barrier.SignalAndWait ();
					}
				}));
			}
			foreach (var t in threads)
				t.Start ();
			for (int round = 0; round < Rounds; round++) {
				var counter = new Counter (round);
				IntPtr native = counter.Handle;
				Messaging.void_objc_msgSend (native, retain); // native code's own reference
				counter.Dispose ();
				Volatile.Write (ref obj, native);
				barrier.SignalAndWait ();
				barrier.SignalAndWait ();
				bool one = true;
				for (int t = 1; t < Threads; t++)
					one &= found [t] == found [0];
				one &= Messaging.ulong_objc_msgSend (native, retain_count) == 2;
				if (!one)
					wrong++;
				found [0].Dispose ();
				Messaging.void_objc_msgSend (native, release);
			}
			foreach (var t in threads)
				t.Join ();
		}
		Print ("peer-race-wrong", wrong);
		return 0;
	}

	[DllImport ("__Internal")]
	static extern void bridge_test_switch_threads_run (IntPtr [] objects, int count, int threads, int rounds);

	[DllImport ("__Internal")]
	static extern void bridge_test_switch_threads_leave (IntPtr [] objects, int count, int threads);

	[DllImport ("__Internal")]
	static extern void bridge_test_release_slowly (IntPtr [] objects, int count);

	// Keeps the peers beyond Main: native threads use their objects until the process ends.
	internal static Counter [] SwitchPeers;

	// Native threads the runtime never attached, without pools of their own,
	// retain and release objects of an app type while collections run: each
	// crossing of the count 1 switches a peer's handle. Those threads end
	// before Main returns; with `exiting`, more of them are still at it, or
	// idle after it, when Main returns. The exit must not wait for any of
	// them, and no object may be lost: each keeps its peer, its value and
	// only the peer's reference, its handle weak.
	static int NativeSwitches (bool exiting)
	{
		const int Objects = 4;
		var counters = new Counter [Objects];
		var handles = new IntPtr [Objects];
		for (int i = 0; i < Objects; i++) {
			counters [i] = new Counter (i);
			handles [i] = counters [i].Handle;
			// Threads still send to the objects after the runtime's end, when
			// the finalizers would give the peers' references up.
			GC.SuppressFinalize (counters [i]);
		}
		SwitchPeers = counters;
		bool stop = false;
		var collector = new Thread (() => { while (!Volatile.Read (ref stop)) { GC.Collect (); Thread.Sleep (1); } });
		collector.Start ();
		bridge_test_switch_threads_run (handles, Objects, 4, 20000);
		Volatile.Write (ref stop, true);
		collector.Join ();

		int lost = 0;
		for (int i = 0; i < Objects; i++) {
			uint word = brevane_get_gchandle_with_flags (handles [i]);
			bool intact = Messaging.ulong_objc_msgSend (handles [i], Sel ("retainCount")) == 1
				&& (word & WeakBit) != 0 && (word & ManagedRefBit) != 0 && (word & 0x3FFFFFFF) != 0
				&& ReferenceEquals (Runtime.GetNSObject (handles [i]), counters [i])
				&& Messaging.int_objc_msgSend (handles [i], Sel ("value")) == i;
			if (!intact)
				lost++;
		}
		Print ("native-switch-lost", lost);
		if (exiting) {
			// Objects whose last reference a native thread holds, their peers
			// disposed: it ends them one by one as the program ends.
			const int Last = 200;
			var last = new IntPtr [Last];
			for (int i = 0; i < Last; i++) {
				var counter = new Counter (i);
				last [i] = counter.Handle;
				Messaging.void_objc_msgSend (last [i], Sel ("retain"));
				counter.Dispose ();
			}
			bridge_test_release_slowly (last, Last);
			bridge_test_switch_threads_leave (handles, Objects, 6);
			Thread.Sleep (20);
			Print ("native-switch-exiting", true);
		}
		return 0;
	}

	[MethodImpl (MethodImplOptions.NoInlining)]
	static void LeavePeers (int count)
	{
		for (int i = 0; i < count; i++)
			new NSObject ();
	}

	// Peers to finalize while a thread that ended holding the peer table's
	// lock still holds it, as one that the runtime's end stops inside it
	// does: the finalizer waits for the lock, and the program still ends
	// with its code.
	static int FinalizerBehindAHeldLock ()
	{
		LeavePeers (16);
		object table_lock = typeof (Runtime).GetField ("peers_lock", BindingFlags.NonPublic | BindingFlags.Static).GetValue (null);
		var holder = new Thread (() => Monitor.Enter (table_lock));
		holder.Start ();
		holder.Join ();
		GC.Collect ();
		Thread.Sleep (100);
		Print ("finalizer-lock-exiting", true);
		return 7;
	}

	static int Main (string [] args)
	{
		switch (args.Length > 0 ? args [0] : "") {
		case "lifetime":
			return Lifetime ();
		case "storm":
			return Storm ();
		case "dispose-storm":
			return DisposeStorm ();
		case "disposed-peer":
			return DisposedPeer ();
		case "toggle":
			return Toggle ();
		case "peer-storm":
			return PeerStorm (false);
		case "peer-storm-exit":
			return PeerStorm (true);
		case "peer-race":
			return PeerRace ();
		case "native-switches":
			return NativeSwitches (false);
		case "native-switch-exit":
			return NativeSwitches (true);
		case "finalizer-lock-exit":
			return FinalizerBehindAHeldLock ();
		default:
			Console.Error.WriteLine ("usage: LifetimeApp lifetime|storm|dispose-storm|disposed-peer|toggle|peer-storm|peer-storm-exit|peer-race|native-switches|native-switch-exit|finalizer-lock-exit");
			return 2;
		}
	}
}
