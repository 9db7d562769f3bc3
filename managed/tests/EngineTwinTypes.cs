// A run-time-registered twin of the binding's generated MarshalProbe: the
// same exported methods with the same bodies, so that one message sent to
// both runs once through the generated trampolines and once through the
// dynamic engine.
using System;
using System.Collections.Generic;
using CoreImage;
using Foundation;
using ObjCRuntime;

namespace EngineTwinTypes {

	[Register ("EngineTwinProbe")]
	public class TwinProbe : NSObject {
		// When set, the next construction raises after the peer was made.
		public static bool FailNextConstruction;

		public TwinProbe ()
		{
			if (FailNextConstruction) {
				FailNextConstruction = false;
				throw new InvalidOperationException ("construction failed");
			}
		}
		protected TwinProbe (IntPtr handle) : base (handle) { }

		// Bumped by the methods whose errors the tests check, so they can tell
		// the managed method ran.
		public static int Calls;

		[Export ("addInt:toLong:")]
		public long Add (int a, long b) => a + b;

		[Export ("scale:by:")]
		public double Scale (double value, float factor) => value * factor;

		[Export ("negate:")]
		public bool Negate (bool value) => !value;

		[Export ("shout:")]
		public string Shout (string text) => text == null ? null : text.ToUpperInvariant () + "!";

		[Export ("countObjects:")]
		public int CountObjects (NSObject [] items) => items == null ? -1 : items.Length;

		[Export ("countStringObjects:")]
		public int CountStringObjects (NSString [] items) { Calls++; return items == null ? -1 : items.Length; }

		[Export ("describeCopyables:")]
		public string DescribeCopyables (INSCopying [] items) { Calls++; return items == null ? null : string.Join ("+", Array.ConvertAll (items, i => i == null ? "null" : i.GetType ().Name)); }

		[Export ("describeTransient:")]
		public string DescribeTransient ([Transient] NSObject value) { Calls++; return value == null ? null : value.GetType ().Name; }

		[Export ("copyingDescription:")]
		public string CopyingDescription (INSCopying value) { Calls++; return value == null ? "null" : value.GetType ().Name; }

		[Export ("joinStrings:")]
		public string JoinStrings (string [] items) => items == null ? null : string.Join ("+", items);

		[Export ("echo:")]
		public NSObject Echo (NSObject value) => value;

		[Export ("swap:")]
		public void Swap (ref NSObject value) { value = value == this ? null : this; }

		[Export ("produce:")]
		public bool Produce (out NSObject value) { value = this; return true; }

		[Export ("increment:")]
		public void Increment (ref int value) { value++; }

		[Export ("nameOfSelector:")]
		public string NameOfSelector (Selector selector) => selector == null ? null : selector.Name;

		[Export ("nameOfClass:")]
		public string NameOfClass (Class cls) => cls == null ? null : cls.Name;

		[Export ("stringClass")]
		public Class StringClass () => new Class (Class.GetHandle ("NSString"));

		[Export ("makeString")]
		public NSObject MakeString () => NSMutableString.Create ();

		[Export ("newString")]
		[return: Release]
		public NSObject NewString () => NSMutableString.Create ();

		[Export ("adder:")]
		public Func<int, int> Adder (int amount) => v => v + amount;

		[Export ("swapThenFail:")]
		public void SwapThenFail (ref NSObject value) { Calls++; value = this; throw new InvalidOperationException ("after the swap"); }

		static int shared;

		[Export ("shared")]
		public static int Shared {
			get { return shared; }
			set { shared = value; }
		}

		[Export ("apply:to:")]
		public int Apply (Func<int, int> block, int value) => block == null ? -1 : block (value);

		[Export ("offset:by:")]
		public CISamplePoint Offset (CISamplePoint point, double delta) => new CISamplePoint { X = point.X + delta, Y = point.Y + delta };

		[Export ("grow:")]
		public CIExtent Grow (CIExtent extent) { extent.Width *= 2; extent.Height *= 2; return extent; }

		[Export ("successorOf:")]
		[return: BindAs (typeof (NSNumber))]
		public int Successor ([BindAs (typeof (NSNumber))] int value) => value + 1;

		[Export ("fail:")]
		public NSObject Fail (string message) { throw new InvalidOperationException (message); }
	}

	public static class Make {
		static readonly List<NSObject> keep = new List<NSObject> ();

		static IntPtr Keep (NSObject obj)
		{
			lock (keep)
				keep.Add (obj);
			return obj.Handle;
		}

		public static IntPtr NewTwin () => Keep (new TwinProbe ());

		public static IntPtr NewGenerated () => Keep (new MarshalProbe ());

		// Calls made so far by each probe's methods that count them.
		public static int TwinCalls () => TwinProbe.Calls;

		public static int GeneratedCalls () => MarshalProbe.Calls;

		// The next native init of each probe raises.
		public static void FailNextConstructions ()
		{
			TwinProbe.FailNextConstruction = true;
			MarshalProbe.FailNextConstruction = true;
		}
	}
}
