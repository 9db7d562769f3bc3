// Managed types for the tests of the managed method lookup: classes whose
// first messages arrive on many threads at once, a class registered after
// lookups were answered, and a class whose native subclass gains a method at
// run time.
using System;
using System.Collections.Generic;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Threading;
using Foundation;
using ObjCRuntime;

namespace MethodLookupTypes {

	[Register ("LookupStorm0")]
	public class Storm0 : NSObject {
		public Storm0 () { }
		protected Storm0 (IntPtr handle) : base (handle) { }
		[Export ("add:to:")]
		public int Add (int a, int b) => a + b + 0;
	}

	[Register ("LookupStorm1")]
	public class Storm1 : NSObject {
		public Storm1 () { }
		protected Storm1 (IntPtr handle) : base (handle) { }
		[Export ("add:to:")]
		public int Add (int a, int b) => a + b + 1000;
	}

	[Register ("LookupStorm2")]
	public class Storm2 : NSObject {
		public Storm2 () { }
		protected Storm2 (IntPtr handle) : base (handle) { }
		[Export ("add:to:")]
		public int Add (int a, int b) => a + b + 2000;
	}

	[Register ("LookupStorm3")]
	public class Storm3 : NSObject {
		public Storm3 () { }
		protected Storm3 (IntPtr handle) : base (handle) { }
		[Export ("add:to:")]
		public int Add (int a, int b) => a + b + 3000;
	}

	[Register ("LookupStorm4")]
	public class Storm4 : NSObject {
		public Storm4 () { }
		protected Storm4 (IntPtr handle) : base (handle) { }
		[Export ("add:to:")]
		public int Add (int a, int b) => a + b + 4000;
	}

	[Register ("LookupStorm5")]
	public class Storm5 : NSObject {
		public Storm5 () { }
		protected Storm5 (IntPtr handle) : base (handle) { }
		[Export ("add:to:")]
		public int Add (int a, int b) => a + b + 5000;
	}

	[Register ("LookupStorm6")]
	public class Storm6 : NSObject {
		public Storm6 () { }
		protected Storm6 (IntPtr handle) : base (handle) { }
		[Export ("add:to:")]
		public int Add (int a, int b) => a + b + 6000;
	}

	[Register ("LookupStorm7")]
	public class Storm7 : NSObject {
		public Storm7 () { }
		protected Storm7 (IntPtr handle) : base (handle) { }
		[Export ("add:to:")]
		public int Add (int a, int b) => a + b + 7000;
	}

	[Register ("LookupStorm8")]
	public class Storm8 : NSObject {
		public Storm8 () { }
		protected Storm8 (IntPtr handle) : base (handle) { }
		[Export ("add:to:")]
		public int Add (int a, int b) => a + b + 8000;
	}

	[Register ("LookupStorm9")]
	public class Storm9 : NSObject {
		public Storm9 () { }
		protected Storm9 (IntPtr handle) : base (handle) { }
		[Export ("add:to:")]
		public int Add (int a, int b) => a + b + 9000;
	}

	[Register ("LookupStorm10")]
	public class Storm10 : NSObject {
		public Storm10 () { }
		protected Storm10 (IntPtr handle) : base (handle) { }
		[Export ("add:to:")]
		public int Add (int a, int b) => a + b + 10000;
	}

	[Register ("LookupStorm11")]
	public class Storm11 : NSObject {
		public Storm11 () { }
		protected Storm11 (IntPtr handle) : base (handle) { }
		[Export ("add:to:")]
		public int Add (int a, int b) => a + b + 11000;
	}

	[Register ("LookupStorm12")]
	public class Storm12 : NSObject {
		public Storm12 () { }
		protected Storm12 (IntPtr handle) : base (handle) { }
		[Export ("add:to:")]
		public int Add (int a, int b) => a + b + 12000;
	}

	[Register ("LookupStorm13")]
	public class Storm13 : NSObject {
		public Storm13 () { }
		protected Storm13 (IntPtr handle) : base (handle) { }
		[Export ("add:to:")]
		public int Add (int a, int b) => a + b + 13000;
	}

	[Register ("LookupStorm14")]
	public class Storm14 : NSObject {
		public Storm14 () { }
		protected Storm14 (IntPtr handle) : base (handle) { }
		[Export ("add:to:")]
		public int Add (int a, int b) => a + b + 14000;
	}

	[Register ("LookupStorm15")]
	public class Storm15 : NSObject {
		public Storm15 () { }
		protected Storm15 (IntPtr handle) : base (handle) { }
		[Export ("add:to:")]
		public int Add (int a, int b) => a + b + 15000;
	}

	[Register ("LookupLate")]
	public class Late : NSObject {
		public Late () { }
		protected Late (IntPtr handle) : base (handle) { }
		[Export ("twice:")]
		public virtual int Twice (int x) => 2 * x;
	}

	[Register ("LookupFresh")]
	public class Fresh : NSObject {
		public Fresh () { }
		protected Fresh (IntPtr handle) : base (handle) { }
		[Export ("three")]
		public int Three () => 3;
	}

	// Classes registered while other threads' messages are looked up: each
	// registration empties the kept answers.
	[Register ("LookupChurn0")]
	public class Churn0 : NSObject {
		public Churn0 () { }
		protected Churn0 (IntPtr handle) : base (handle) { }
		[Export ("churn")]
		public int Value () => 0;
	}

	[Register ("LookupChurn1")]
	public class Churn1 : NSObject {
		public Churn1 () { }
		protected Churn1 (IntPtr handle) : base (handle) { }
		[Export ("churn")]
		public int Value () => 1;
	}

	[Register ("LookupChurn2")]
	public class Churn2 : NSObject {
		public Churn2 () { }
		protected Churn2 (IntPtr handle) : base (handle) { }
		[Export ("churn")]
		public int Value () => 2;
	}

	[Register ("LookupChurn3")]
	public class Churn3 : NSObject {
		public Churn3 () { }
		protected Churn3 (IntPtr handle) : base (handle) { }
		[Export ("churn")]
		public int Value () => 3;
	}

	[Register ("LookupChurn4")]
	public class Churn4 : NSObject {
		public Churn4 () { }
		protected Churn4 (IntPtr handle) : base (handle) { }
		[Export ("churn")]
		public int Value () => 4;
	}

	[Register ("LookupChurn5")]
	public class Churn5 : NSObject {
		public Churn5 () { }
		protected Churn5 (IntPtr handle) : base (handle) { }
		[Export ("churn")]
		public int Value () => 5;
	}

	// Methods of as many native signatures, first sent on many threads at once.
	[Register ("LookupShapes")]
	public class Shapes : NSObject {
		public Shapes () { }
		protected Shapes (IntPtr handle) : base (handle) { }
		[Export ("sumOf:and:")]
		public long SumOf (long a, long b) => a + b;
		[Export ("half:")]
		public double Half (double x) => x / 2;
		[Export ("scaled:by:")]
		public float Scaled (float x, int by) => x * by;
		[Export ("pick:or:first:")]
		public int Pick (int a, int b, bool first) => first ? a : b;
		[Export ("mix:with:")]
		public double Mix (int a, double b) => a + b;
		[Export ("low:")]
		public short Low (int x) => (short) x;
	}

	// 24 bytes: passed and returned in memory.
	[StructLayout (LayoutKind.Sequential)]
	public struct KeptTriple {
		public double X, Y, Z;
	}

	// Messages of every shape whose answers the host's engine keeps per
	// class and selector, a managed subclass that overrides one, peers that
	// tell which they are.
	[Register ("KeptBase")]
	public class KeptBase : NSObject {
		static int made;
		readonly int number;

		public KeptBase ()
		{
			number = Interlocked.Increment (ref made);
		}

		protected KeptBase (IntPtr handle) : base (handle)
		{
			number = Interlocked.Increment (ref made);
		}

		[Export ("initWithNumber:")]
		public KeptBase (int number)
		{
			this.number = number;
		}

		[Export ("which")]
		public virtual int Which () => 1;

		[Export ("number")]
		public int Number () => number;

		[Export ("numberOf:")]
		public int NumberOf (KeptBase other) => other == null ? -1 : other.number;

		[Export ("twice:")]
		public int Twice (int x) => 2 * x;

		[Export ("pick:or:")]
		public NSObject Pick (NSObject a, NSObject b) => b ?? a;

		[Export ("echo:")]
		public string Echo (string s) => s == null ? null : s + "!";

		// Every argument in a register of its own; then one more than the
		// registers hold, the last on the stack.
		[Export ("spread:and:and:and:")]
		public long Spread (int a, bool b, long c, NSObject d) => a * 1000L + (b ? 100 : 0) + c * 10 + (d == this ? 1 : 0);

		[Export ("spread:and:and:and:and:")]
		public long Spread (int a, bool b, long c, NSObject d, long e) => Spread (a, b, c, d) * 10 + e;

		// Narrow results whose managed values fill their bytes.
		[Export ("negative:")]
		public sbyte Negative (sbyte x) => (sbyte) -x;

		[Export ("isOdd:")]
		public bool IsOdd (short x) => (x & 1) != 0;

		static NSObject last_transient;

		[Export ("takeTransient:")]
		public int TakeTransient ([Transient] NSObject value)
		{
			last_transient = value;
			return value == null ? 0 : 1;
		}

		[Export ("lastTransientDisposed")]
		public bool LastTransientDisposed () => last_transient != null && last_transient.Handle == IntPtr.Zero;

		// The caller owns the result.
		[Export ("freshOwned")]
		[return: Release]
		public KeptBase FreshOwned () => new KeptBase ();

		// A new peer nothing else references: its object must stay valid
		// for the caller.
		[Export ("fresh")]
		public KeptBase Fresh () => new KeptBase ();

		[Export ("move:")]
		public KeptTriple Move (KeptTriple t) => new KeptTriple { X = t.Z, Y = t.Y * 2, Z = t.X };

		[Export ("label:")]
		public bool Label (out NSString label)
		{
			label = new NSString ("label-" + number);
			return true;
		}

		[Export ("fail:")]
		public int Fail (int x)
		{
			if (x < 0)
				throw new InvalidOperationException ("kept failure " + x);
			return x;
		}

		[Export ("version")]
		public static int Version () => 5;
	}

	[Register ("KeptDerived")]
	public class KeptDerived : KeptBase {
		public KeptDerived () { }
		protected KeptDerived (IntPtr handle) : base (handle) { }
		public override int Which () => 2;
	}

	public static class Make {
		static readonly object keep_lock = new object ();
		static readonly List<NSObject> keep = new List<NSObject> (); // peers live as long as the test process

		static IntPtr Keep (NSObject obj)
		{
			lock (keep_lock)
				keep.Add (obj);
			return obj.Handle;
		}

		// A new object of Storm<index>; its class is registered by the first.
		public static IntPtr Storm (int index)
		{
			Type type = typeof (Make).Assembly.GetType ("MethodLookupTypes.Storm" + index);
			return Keep ((NSObject) Activator.CreateInstance (type));
		}

		// A new object of Churn<index>; its class is registered by the first.
		public static IntPtr Churn (int index)
		{
			Type type = typeof (Make).Assembly.GetType ("MethodLookupTypes.Churn" + index);
			return Keep ((NSObject) Activator.CreateInstance (type));
		}

		public static IntPtr NewLate () => Keep (new Late ());

		public static IntPtr NewShapes () => Keep (new Shapes ());

		public static IntPtr NewFresh () => Keep (new Fresh ());

		public static IntPtr NewKeptBase () => Keep (new KeptBase ());

		public static IntPtr NewKeptDerived () => Keep (new KeptDerived ());

		// Disposes the object's peer; the caller keeps the object alive.
		public static bool DisposePeer (IntPtr handle)
		{
			Runtime.GetNSObject (handle).Dispose ();
			return true;
		}

		// How many answers the binding's method lookup keeps.
		public static int LookupCount ()
		{
			Type runtime = typeof (NSObject).Assembly.GetType ("ObjCRuntime.Runtime");
			PropertyInfo count = runtime.GetProperty ("MethodLookupCount", BindingFlags.Static | BindingFlags.NonPublic);
			return (int) count.GetValue (null);
		}
	}
}
