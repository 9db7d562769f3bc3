// A generated class whose exported methods take and return every kind of
// value the generated trampolines convert, so that the kit's checks can send
// it real native messages: scalars, structures, strings, arrays, objects in
// and out (by reference too), protocol and other native-object parameters,
// selectors, classes, blocks, [BindAs] values, and a method that raises.
#if !NO_INATIVEOBJECT
using System;
using System.Runtime.InteropServices;
using CoreImage;
using Foundation;
using ObjCRuntime;

namespace CoreImage {

	[StructLayout (LayoutKind.Sequential)]
	public struct CISamplePoint {
		public double X, Y;
	}

	// 32 bytes: returned through memory.
	[StructLayout (LayoutKind.Sequential)]
	public struct CIExtent {
		public CISamplePoint Origin;
		public double Width, Height;
	}
}

namespace ObjCRuntime {

	[Register ("__BrevaneMarshalProbe")]
	public sealed class MarshalProbe : NSObject {
		// Counts the peers made by this constructor, whichever side started it.
		public static int Constructed;

		// When set, the next construction raises after the peer was made.
		public static bool FailNextConstruction;

		public MarshalProbe ()
		{
			Constructed++;
			if (FailNextConstruction) {
				FailNextConstruction = false;
				throw new InvalidOperationException ("construction failed");
			}
		}
		MarshalProbe (IntPtr handle) : base (handle) { }

		// Bumped by the managed side of every method, so callers can tell the
		// managed method ran.
		public static int Calls;
		static int shared;

		[Export ("addInt:toLong:")]
		public long Add (int a, long b) { Calls++; return a + b; }

		[Export ("scale:by:")]
		public double Scale (double value, float factor) { Calls++; return value * factor; }

		[Export ("negate:")]
		public bool Negate (bool value) { Calls++; return !value; }

		[Export ("shout:")]
		public string Shout (string text) { Calls++; return text == null ? null : text.ToUpperInvariant () + "!"; }

		[Export ("countObjects:")]
		public int CountObjects (NSObject [] items) { Calls++; return items == null ? -1 : items.Length; }

		[Export ("countStringObjects:")]
		public int CountStringObjects (NSString [] items) { Calls++; return items == null ? -1 : items.Length; }

		[Export ("joinStrings:")]
		public string JoinStrings (string [] items) { Calls++; return items == null ? null : string.Join ("+", items); }

		// The argument's own peer comes back: retained, then autoreleased.
		[Export ("echo:")]
		public NSObject Echo (NSObject value) { Calls++; return value; }

		[Export ("makeString")]
		public NSObject MakeString () { Calls++; return NSMutableString.Create (); }

		[Export ("newString")]
		[return: Release]
		public NSObject NewString () { Calls++; return NSMutableString.Create (); }

		// Replaces the caller's object with the probe itself, or with nil when
		// it was the probe.
		[Export ("swap:")]
		public void Swap (ref NSObject value) { Calls++; value = value == this ? null : this; }

		[Export ("produce:")]
		public bool Produce (out NSObject value) { Calls++; value = this; return true; }

		[Export ("increment:")]
		public void Increment (ref int value) { Calls++; value++; }

		[Export ("copyingDescription:")]
		public string CopyingDescription (INSCopying value) { Calls++; return value == null ? "null" : value.GetType ().Name; }

		// The managed types the elements arrived as.
		[Export ("describeCopyables:")]
		public string DescribeCopyables (INSCopying [] items) { Calls++; return items == null ? null : string.Join ("+", Array.ConvertAll (items, i => i == null ? "null" : i.GetType ().Name)); }

		[Export ("stringClass")]
		public Class StringClass () { Calls++; return new Class (Class.GetHandle ("NSString")); }

		// A peer made for the call is disposed when it returns.
		[Export ("describeTransient:")]
		public string DescribeTransient ([Transient] NSObject value) { Calls++; return value == null ? null : value.GetType ().Name; }

		[Export ("nameOfSelector:")]
		public string NameOfSelector (Selector selector) { Calls++; return selector == null ? null : selector.Name; }

		[Export ("nameOfClass:")]
		public string NameOfClass (Class cls) { Calls++; return cls == null ? null : cls.Name; }

		[Export ("probeClass")]
		public Class ProbeClass () { Calls++; return new Class (Class.GetHandle ("__BrevaneMarshalProbe")); }

		[Export ("apply:to:")]
		public int Apply (Func<int, int> block, int value) { Calls++; return block == null ? -1 : block (value); }

		[Export ("adder:")]
		public Func<int, int> Adder (int amount) { Calls++; return v => v + amount; }

		[Export ("offset:by:")]
		public CISamplePoint Offset (CISamplePoint point, double delta) { Calls++; return new CISamplePoint { X = point.X + delta, Y = point.Y + delta }; }

		[Export ("grow:")]
		public CIExtent Grow (CIExtent extent) { Calls++; extent.Width *= 2; extent.Height *= 2; return extent; }

#if !NO_NSNUMBER
		[Export ("successorOf:")]
		[return: BindAs (typeof (NSNumber))]
		public int Successor ([BindAs (typeof (NSNumber))] int value) { Calls++; return value + 1; }
#endif

		// The native signature of conformsToProtocol: with another parameter
		// type: the two share a trampoline, not their declarations.
		[Export ("isOddAddress:")]
		public bool IsOddAddress (IntPtr address) { Calls++; return (address.ToInt64 () & 1) != 0; }

		// Runs Thrower when asked to fail, so that a caller's own code throws;
		// 7 otherwise.
		public static Action Thrower;

		[Export ("valueOrThrow:")]
		public int ValueOrThrow (int fail)
		{
			Calls++;
			if (fail != 0 && Thrower != null)
				Thrower ();
			return 7;
		}

		[Export ("fail:")]
		public NSObject Fail (string message) { Calls++; throw new InvalidOperationException (message); }

		// Sets the caller's object to the probe, then raises.
		[Export ("swapThenFail:")]
		public void SwapThenFail (ref NSObject value) { Calls++; value = this; throw new InvalidOperationException ("after the swap"); }

		[Export ("failing")]
		public int Failing { get { Calls++; throw new InvalidOperationException ("failing getter"); } }

		[Export ("shared")]
		public static int Shared {
			get { return shared; }
			set { shared = value; }
		}
	}
}
#endif
