// A small task-board app, written as an app developer writes one against the
// kit: app classes that native code creates by name, a protocol, blocks both
// ways, pools, equality, subclasses of Foundation classes, the main thread,
// a timer, notifications, errors and a bundle resource. Each check prints one
// "name: value" line for the test to read. The native half (what a system
// framework would do) is taskboard_caller.mm, linked into the launcher.
//
// Modes (--app-arg): "all" (the default), "crash" (an unhandled exception,
// for its stack trace), "pool-memory" (autoreleased numbers inside pools).
using System;
using System.Collections.Generic;
using System.IO;
using System.Runtime.InteropServices;
using System.Threading;
using Foundation;
using ObjCRuntime;

// Native code makes this class by name before managed code uses the type.
[Register ("LazyWidget")]
public class LazyWidget : NSObject {
	static int made;

	public LazyWidget () { made++; }
	protected LazyWidget (IntPtr handle) : base (handle) { }

	[Export ("describe")]
	public string Describe ()
	{
		return "widget #" + made; // marker: describe
	}

	[Export ("widgetKind")]
	public static string Kind () => "lazy";
}

// An NSCopying task: native code asks it to conform and copies it.
[Register ("BoardTask")]
public class BoardTask : NSObject, INSCopying {
	public BoardTask () { }
	protected BoardTask (IntPtr handle) : base (handle) { }

	[Export ("title")]
	public string Title { get; set; } = "untitled";

	[Export ("copyWithZone:")]
	[return: Release] // copies are returned owned
	public NSObject CopyWithZone (IntPtr zone) => new BoardTask { Title = Title + " (copy)" };

	// A block parameter arrives as a typed delegate; calling it runs the block.
	[Export ("visit:")]
	public string Visit (Func<NSString, NSNumber, string> visitor)
	{
		return visitor (new NSString (Title), new NSNumber (3));
	}

	// A delegate returned to native code leaves as a block.
	[Export ("suffixer:")]
	public Func<NSString, string> Suffixer (NSString suffix)
	{
		string s = suffix.ToString ();
		return text => text + s;
	}
}

// A selector without the colon its parameter needs: refused when first used,
// not at launch.
public class BrokenWidget : NSObject {
	[Export ("twice")]
	public int Twice (int value) => value * 2;
}

public class BoardOperation : NSOperation {
	public bool Ran;

	[Export ("main")]
	public void Main () => Ran = true;
}

public class BoardThread : NSThread { }
public class BoardTimer : NSTimer { }
public class BoardBundle : NSBundle { }
public class BoardUrl : NSUrl { }

static class TaskBoardApp {
	[DllImport ("__Internal")]
	static extern IntPtr taskboard_probe_class (string name);

	[DllImport ("__Internal")]
	static extern IntPtr taskboard_probe_protocol (string class_name, string protocol);

	[DllImport ("__Internal")]
	static extern IntPtr taskboard_probe_library_class (string name);

	[DllImport ("__Internal")]
	static extern IntPtr taskboard_superclass (IntPtr obj);

	[DllImport ("__Internal")]
	static extern ulong taskboard_retain_count (IntPtr obj);

	static void Line (string name, object value) => Console.WriteLine ("{0}: {1}", name, value);

	static string Native (IntPtr str) => NSString.FromHandle (str);

	static int Main (string [] args)
	{
		string mode = args.Length > 0 ? args [0] : "all";
		if (mode == "crash")
			return Crash ();
		if (mode == "pool-memory")
			return PoolMemory ();
		if (mode == "handoff")
			return Handoff ();

		// Before anything managed touches LazyWidget or BoardTask.
		Line ("lazy class", Native (taskboard_probe_class ("LazyWidget")));
		Line ("protocol", Native (taskboard_probe_protocol ("BoardTask", "NSCopying")));
		Line ("library class", Native (taskboard_probe_library_class ("BoardItem")));
		try {
			new BrokenWidget ();
			Line ("refused type", "made");
		} catch (ArgumentException e) {
			Line ("refused type", e.Message);
		}

		Blocks ();
		Pools ();
		Equality ();
		Subclasses ();
		MainThread ();
		TimerAndNotifications ();
		Errors ();
		Resources ();
		Console.WriteLine ("done with {0}", BoardCore.Library.Name);
		return 0;
	}

	static void Blocks ()
	{
		IntPtr caller = Class.GetHandle ("TaskBoardCaller");

		// A lambda as a block for a native call: strings and peers converted.
		using (var block = new Block ((Func<string, NSNumber, string>) ((name, n) => name + " has " + n.Int32Value + " tasks"))) {
			using (var board = new NSString ("inbox"))
				Line ("lambda as block", Native (Messaging.IntPtr_objc_msgSend_IntPtr_IntPtr (caller,
					Selector.GetHandle ("describe:with:"), board.Handle, block.Handle)));
		}

		// A native block as a typed delegate.
		var join = Block.GetDelegate<Func<string, string, string>> (
			Messaging.IntPtr_objc_msgSend (caller, Selector.GetHandle ("joiner")));
		Line ("block as delegate", join ("todo", "done"));

		// Native code hands a block to an exported method, and gets a block back.
		var task = new BoardTask { Title = "write guide" };
		Line ("block parameter", Native (Messaging.IntPtr_objc_msgSend_IntPtr (caller, Selector.GetHandle ("visitTask:"), task.Handle)));
		Line ("returned block", Native (Messaging.IntPtr_objc_msgSend_IntPtr (caller, Selector.GetHandle ("suffixTask:"), task.Handle)));

		// Native code keeps a copy of a block and calls it after collections;
		// the managed lambda lives as long as that copy.
		using (var block = new Block ((Func<string, string>) (s => "kept " + s)))
			Messaging.void_objc_msgSend_IntPtr (caller, Selector.GetHandle ("store:"), block.Handle);
		Collect ();
		using (var later = new NSString ("later"))
			Line ("stored block", Native (Messaging.IntPtr_objc_msgSend_IntPtr (caller, Selector.GetHandle ("callStored:"), later.Handle)));
		Messaging.void_objc_msgSend (caller, Selector.GetHandle ("dropStored"));

		// A delegate over a native block holds a copy of it until the delegate
		// is collected.
		IntPtr counted = Messaging.IntPtr_objc_msgSend (caller, Selector.GetHandle ("countedEcho"));
		WeakReference weak = EchoOnce (counted);
		Block.Release (counted);
		int before = Messaging.int_objc_msgSend (caller, Selector.GetHandle ("liveCanaries"));
		for (int i = 0; i < 5 && (weak.IsAlive || Messaging.int_objc_msgSend (caller, Selector.GetHandle ("liveCanaries")) != 0); i++)
			Collect ();
		Line ("delegate's block released", before + " -> " + Messaging.int_objc_msgSend (caller, Selector.GetHandle ("liveCanaries")) + " " + weak.IsAlive);

		// A managed exception in a block that native code runs reaches the
		// managed caller through the native frames.
		using (var block = new Block ((Func<string, NSNumber, string>) ((name, n) => { throw new FormatException ("bad board " + name); }))) {
			try {
				using (var board = new NSString ("archive"))
					Messaging.IntPtr_objc_msgSend_IntPtr_IntPtr (caller, Selector.GetHandle ("describe:with:"), board.Handle, block.Handle);
				Line ("block exception", "none");
			} catch (FormatException e) {
				Line ("block exception", e.Message);
			}
		}

		// INativeObject values: a class, an object known by a protocol, a selector.
		using (var block = new Block ((Func<Class, INSCopying, Selector, string>) ((cls, copying, sel) => cls.Name + "/" + copying.GetType ().Name + "/" + sel.Name))) {
			Line ("native objects", Native (Messaging.IntPtr_objc_msgSend_IntPtr (caller, Selector.GetHandle ("classAndCopy:"), block.Handle)));
		}
	}

	// In its own frame, so that nothing on Blocks' frame keeps the delegate.
	static WeakReference EchoOnce (IntPtr block)
	{
		var echo = Block.GetDelegate<Func<string, string>> (block);
		Line ("counted echo", echo ("hi").StartsWith ("hi (", StringComparison.Ordinal));
		return new WeakReference (echo);
	}

	static void Pools ()
	{
		IntPtr obj;
		ulong inside;
		using (new NSAutoreleasePool ()) {
			obj = Messaging.IntPtr_objc_msgSend (Messaging.IntPtr_objc_msgSend (Class.GetHandle ("NSObject"), Selector.GetHandle ("new")),
				Selector.GetHandle ("autorelease"));
			Messaging.void_objc_msgSend (obj, Selector.GetHandle ("retain"));
			inside = taskboard_retain_count (obj);
		}
		Line ("pool drained", inside + " -> " + taskboard_retain_count (obj));
		Messaging.void_objc_msgSend (obj, Selector.GetHandle ("release"));

		// Disposing an outer pool drains the inner one still open; disposing
		// that one afterwards does nothing.
		var outer = new NSAutoreleasePool ();
		var inner = new NSAutoreleasePool ();
		obj = Messaging.IntPtr_objc_msgSend (Messaging.IntPtr_objc_msgSend (Class.GetHandle ("NSObject"), Selector.GetHandle ("new")),
			Selector.GetHandle ("autorelease"));
		Messaging.void_objc_msgSend (obj, Selector.GetHandle ("retain"));
		outer.Dispose ();
		inner.Dispose ();
		Line ("pools out of order", taskboard_retain_count (obj) + " " + (inner.Handle == IntPtr.Zero));
		Messaging.void_objc_msgSend (obj, Selector.GetHandle ("release"));

		var pool = new NSAutoreleasePool ();
		Exception wrong = null;
		var other = new Thread (() => {
			try {
				pool.Dispose ();
			} catch (InvalidOperationException e) {
				wrong = e;
			}
		});
		other.Start ();
		other.Join ();
		pool.Dispose ();
		Line ("pool on another thread", wrong == null ? "disposed" : wrong.Message);
	}

	static void Equality ()
	{
		var a = new NSString ("milk");
		var b = new NSString ("mil" + "k");
		Line ("strings equal", a.Equals (b) + " " + (a.GetHashCode () == b.GetHashCode ()) + " " + ReferenceEquals (a, b));
		Line ("numbers equal", new NSNumber (7).Equals (new NSNumber (7L)) + " " + new NSNumber (7).Equals (new NSNumber (8)));
		var counts = new Dictionary<NSObject, int> { [a] = 1 };
		Line ("dictionary key", counts.ContainsKey (b));
	}

	static void Subclasses ()
	{
		// Started here: a queue's worker thread, once it ran managed code,
		// would hold the process's exit until the queue lets it go.
		var op = new BoardOperation ();
		op.Start ();
		Line ("operation", op.Ran + " " + op.IsFinished);
		foreach (NSObject obj in new NSObject [] { new BoardThread (), new BoardTimer (), new BoardBundle (), new BoardUrl () })
			Line ("subclass " + obj.GetType ().Name, new Class (taskboard_superclass (obj.Handle)).Name);
	}

	static void Collect ()
	{
		GC.Collect ();
		GC.WaitForPendingFinalizers ();
		GC.Collect ();
	}

	static void RunMainLoop (Func<bool> done)
	{
		NSDate deadline = NSDate.FromTimeIntervalSinceNow (10);
		while (!done () && deadline.SecondsSinceNow > 0)
			NSRunLoop.Main.RunUntil (NSDate.FromTimeIntervalSinceNow (0.01));
	}

	static void MainThread ()
	{
		var app = new NSObject ();
		string log = "";
		bool finished = false;
		var worker = new Thread (() => {
			bool main_in_worker = NSThread.IsMain;
			app.BeginInvokeOnMainThread (() => log += "begin:" + NSThread.IsMain + " ");
			app.InvokeOnMainThread (() => log += "invoke:" + NSThread.IsMain + " ");
			log += "worker:" + main_in_worker;
			finished = true;
		});
		worker.Start ();
		RunMainLoop (() => finished);
		worker.Join ();
		Line ("main thread", log);
		app.InvokeOnMainThread (() => Line ("invoke on main", NSThread.IsMain));
	}

	static void TimerAndNotifications ()
	{
		int fired = 0;
		NSTimer timer = NSTimer.CreateScheduledTimer (0.01, true, t => {
			if (++fired == 3)
				t.Invalidate ();
		});
		Collect (); // the timer holds what it runs
		RunMainLoop (() => !timer.IsValid);
		Line ("timer", fired + " " + timer.IsValid);

		var center = NSNotificationCenter.DefaultCenter;
		var seen = new List<string> ();
		var board = new NSString ("board");
		NSObject observer = center.AddObserver ("TaskAdded", n => seen.Add (n.Name + "/" + n.Object));
		Collect (); // so does the center, until the observer is removed
		center.PostNotificationName ("TaskAdded", board);
		center.PostNotificationName ("TaskRemoved", board);
		center.RemoveObserver (observer);
		center.PostNotificationName ("TaskAdded", board);
		Line ("notifications", string.Join (",", seen));
	}

	static void Errors ()
	{
		var made = new NSError ("BoardErrorDomain", 42);
		Line ("error", made.Domain + " " + made.Code + " " + (made.LocalizedDescription.Length > 0));

		IntPtr native;
		bool ok = Messaging.bool_objc_msgSend_out_IntPtr (Class.GetHandle ("TaskBoardCaller"), Selector.GetHandle ("failWithError:"), out native);
		var error = Runtime.GetNSObject<NSError> (native);
		Line ("error out", ok + " " + error.Domain + " " + error.Code + " " + error.LocalizedDescription);
	}

	static void Resources ()
	{
		NSBundle bundle = NSBundle.MainBundle;
		string path = bundle.PathForResource ("tasks", "txt");
		Line ("resource", path == null ? "missing" : File.ReadAllText (path).Trim ());
		Line ("missing resource", bundle.PathForResource ("no-such-file", "txt") ?? "null");
		Line ("info", bundle.ObjectForInfoDictionary ("TaskBoardColor"));
	}

	// Work handed to the main thread from several threads while collections
	// run, and a repeating timer: each action runs exactly once.
	static int Handoff ()
	{
		var app = new NSObject ();
		const int workers = 4, each = 25;
		int ran = 0, finished = 0, fired = 0;
		bool collecting = true;
		var collector = new Thread (() => {
			while (Volatile.Read (ref collecting)) {
				GC.Collect ();
				Thread.Sleep (1);
			}
		});
		collector.Start ();
		for (int w = 0; w < workers; w++) {
			new Thread (() => {
				for (int i = 0; i < each; i++) {
					app.BeginInvokeOnMainThread (() => Interlocked.Increment (ref ran));
					if (i % 5 == 0)
						app.InvokeOnMainThread (() => Interlocked.Increment (ref ran));
				}
				Interlocked.Increment (ref finished);
			}).Start ();
		}
		NSTimer timer = NSTimer.CreateScheduledTimer (0.002, true, t => {
			if (++fired == 5)
				t.Invalidate ();
		});
		const int expected = workers * each + workers * (each / 5);
		RunMainLoop (() => Volatile.Read (ref finished) == workers && Volatile.Read (ref ran) == expected && !timer.IsValid);
		// Anything queued twice would run now.
		NSRunLoop.Main.RunUntil (NSDate.FromTimeIntervalSinceNow (0.02));
		Volatile.Write (ref collecting, false);
		collector.Join ();
		Line ("handoff", ran + " of " + expected + ", timer " + fired);
		return 0;
	}

	// Unhandled: the trace names this file and line when the bundle carries symbols.
	static int Crash ()
	{
		throw new InvalidOperationException ("the board fell over");
	}

	// Autoreleased numbers in pools, then as many without: what the process
	// keeps of each.
	static int PoolMemory ()
	{
		long before = ResidentKilobytes ();
		MakeNumbers (true);
		long pooled = ResidentKilobytes ();
		MakeNumbers (false); // kept by the launch's pool until the process ends
		long unpooled = ResidentKilobytes ();
		Line ("pool growth kB", pooled - before);
		Line ("no-pool growth kB", unpooled - pooled);
		return 0;
	}

	static void MakeNumbers (bool pools)
	{
		IntPtr number = Class.GetHandle ("NSNumber");
		IntPtr with_double = Selector.GetHandle ("numberWithDouble:");
		for (int batch = 0; batch < 50; batch++) {
			NSAutoreleasePool pool = pools ? new NSAutoreleasePool () : null;
			for (int i = 0; i < 10000; i++)
				Messaging.IntPtr_objc_msgSend_double (number, with_double, batch * 10000 + i + 0.5);
			pool?.Dispose ();
		}
	}

	static long ResidentKilobytes ()
	{
		foreach (string line in File.ReadAllLines ("/proc/self/status"))
			if (line.StartsWith ("VmRSS:", StringComparison.Ordinal))
				return long.Parse (line.Substring (6).Trim ().Split (' ') [0]);
		return -1;
	}
}
