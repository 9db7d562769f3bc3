// Managed methods the dynamic trampoline tests run for native messages: one
// per kind of argument, result, out parameter and failure, each telling the
// test what it received through its result.
using System;
using Foundation;
using ObjCRuntime;

namespace TrampolineTestTypes {

	public struct Range {
		public long Location;
		public long Length;
	}

	public class Receiver : NSObject {
		public static int NothingCalls;
		public static int Constructed;
		public static IntPtr HandleAtCtor;
		public static int CtorTag;

		protected Receiver (IntPtr handle) : base (handle)
		{
		}

		public Receiver ()
		{
			Constructed++;
			HandleAtCtor = Handle;
		}

		public Receiver (int tag)
		{
			Constructed++;
			HandleAtCtor = Handle;
			CtorTag = tag;
		}

		public void Nothing () => NothingCalls++;

		public long Sum (int a, long b, byte c, short d) => a + b + c + d;

		public double Mix (double a, float b, int c) => a * b + c;

		public string Echo (string s) => s == null ? "null" : "<" + s + ">";

		public NSObject Identity (NSObject o) => o;

		public long Pointer (IntPtr p) => p.ToInt64 ();

		public string Join (string [] items) => items == null ? "null" : items.Length + ":" + string.Join (",", items);

		public NSObject [] Peers (NSObject [] items) => items;

		public string Tokens (object cls, object sel) => (cls?.ToString () ?? "null") + "/" + (sel?.ToString () ?? "null");

		public long Span (Range r, int tail) => r.Location * 1000 + r.Length * 10 + tail;

		public void Produce (NSObject input, out NSObject a, out string b)
		{
			a = input;
			b = "made";
		}

		public void ProduceNull (out string b) => b = null;

		public void ProduceInt (out int x) => x = 3;

		public void Replace (ref NSObject a, NSObject b) => a = b;

		public void RefString (ref string s)
		{
		}

		public void Plain (NSObject o)
		{
		}

		public int Fail (NSObject o)
		{
			throw new InvalidOperationException ("boom");
		}

		public int Callback (Action a) { a (); return 1; }

		public int Bound (int value) => value;

		public int BoundArray (int [] values) => values.Length;

		public string BoundNullable (int? value) => value.HasValue ? "value " + value.Value : "null";

		public int? HalfOrNull (int? value) => value / 2;

		public static string WithReceiver (Receiver self, int x) => (self == null ? "null" : self.Handle.ToInt64 ().ToString ()) + ":" + x;

		public static int Twice (int x) => 2 * x;
	}

	// What the test's class and selector callbacks hand to managed code.
	public class Token : INativeObject {
		readonly IntPtr handle;
		readonly string kind;

		Token (IntPtr handle, string kind)
		{
			this.handle = handle;
			this.kind = kind;
		}

		public IntPtr Handle => handle;

		public override string ToString () => kind + ":" + handle.ToInt64 ();

		public static Token ForClass (IntPtr handle) => new Token (handle, "class");

		public static Token ForSelector (IntPtr handle) => new Token (handle, "selector");
	}
}

// Types the value converter tests convert: enums, a smart enum, and managed
// forms of the platform structures and platform-sized numbers, under the
// full names the converters recognise.
namespace TrampolineTestTypes {

	public enum Level { Low = -3, High = 70000 }

	public enum Small : byte { One = 1, Max = 255 }

	public enum Mood {
		[Field ("BVMoodCalm")] Calm,
		[Field ("BVMoodLoud")] Loud = 5,
		Unnamed = 9,
	}

	public static class MoodConversions {
		public static NSString ToNative (Mood mood) => new NSString ("token:" + mood);

		public static Mood FromNative (NSString text) => text.ToString () == "token:Loud" ? Mood.Loud : Mood.Calm;
	}
}

namespace System {
	public struct nint { public long Value; }
	public struct nuint { public ulong Value; }
	public struct nfloat { public double Value; }
}

namespace Foundation {
	public struct NSRange { public ulong Location, Length; }
}

namespace CoreGraphics {
	public struct CGPoint { public double X, Y; }
	public struct CGSize { public double Width, Height; }
	public struct CGRect { public CGPoint Origin; public CGSize Size; }
	public struct CGVector { public double DX, DY; }
	public struct CGAffineTransform { public double A, B, C, D, TX, TY; }
}

namespace UIKit {
	public struct UIEdgeInsets { public double Top, Left, Bottom, Right; }
	public struct NSDirectionalEdgeInsets { public double Top, Leading, Bottom, Trailing; }
	public struct UIOffset { public double Horizontal, Vertical; }
}

namespace CoreAnimation {
	public struct CATransform3D {
		public double M11, M12, M13, M14, M21, M22, M23, M24, M31, M32, M33, M34, M41, M42, M43, M44;
	}
}

namespace CoreLocation {
	public struct CLLocationCoordinate2D { public double Latitude, Longitude; }
}

namespace CoreMedia {
	public struct CMTime { public long Value; public int TimeScale; public uint Flags; public long Epoch; }
	public struct CMTimeRange { public CMTime Start, Duration; }
	public struct CMTimeMapping { public CMTimeRange Source, Target; }
}

namespace MapKit {
	public struct MKCoordinateSpan { public double LatitudeDelta, LongitudeDelta; }
}

namespace SceneKit {
	public struct SCNVector3 { public float X, Y, Z; }
	public struct SCNVector4 { public float X, Y, Z, W; }
	public struct SCNMatrix4 {
		public float M11, M12, M13, M14, M21, M22, M23, M24, M31, M32, M33, M34, M41, M42, M43, M44;
	}
}
