// The typed message-send wrappers, called from managed code through their
// generated declarations (TypedWrappers.cs) on the native test class
// SimdTester (tests/bindings/simd-tester.h says what its methods do).
//
// Scenarios (the first app argument):
//   table         every generated test case (TypedWrapperCases.cs): the
//                 arguments arrive lane by lane, the result comes back lane
//                 by lane, ref arguments are written back, and the Super
//                 variants run the superclass's implementation; one line
//                 "case NAME ok" or "case NAME FAILED: ..." each
//   catching      an NSException through a catching wrapper of each kind
//   non-catching  an NSException through a wrapper that does not catch
//   vision        the two Vision functions, twice each
using System;
using System.Collections.Generic;
using System.Globalization;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;
using ObjCRuntime;

// The managed layouts of the tokens: elements in order.
public struct CGSize { public double e0, e1; }
public struct CGPoint { public double e0, e1; }
public struct Vector2 { public float e0, e1; }
public struct Vector2i { public int e0, e1; }
public struct Vector2d { public double e0, e1; }
public struct Vector3 { public float e0, e1, e2; }
public struct Vector3i { public int e0, e1, e2; }
public struct Vector3d { public double e0, e1, e2; }
public struct Vector4 { public float e0, e1, e2, e3; }
public struct Vector4i { public int e0, e1, e2, e3; }
public struct Vector4d { public double e0, e1, e2, e3; }
public struct NVector3 { public float e0, e1, e2, e3; }
public struct NVector3d { public double e0, e1, e2, e3; }
public struct Quaternion { public float e0, e1, e2, e3; }
public struct Matrix2 { public float e0, e1, e2, e3; }
public struct NMatrix2 { public float e0, e1, e2, e3; }
public struct Matrix3 { public float e0, e1, e2, e3, e4, e5, e6, e7, e8; }
public struct NMatrix3 { public float e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11; }
public struct Matrix4 { public float e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14, e15; }
public struct NMatrix4 { public float e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14, e15; }
public struct NMatrix4x3 { public float e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14, e15; }
public struct NMatrix4d { public double e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14, e15; }
public struct MDLAxisAlignedBoundingBox { public float e0, e1, e2, e3, e4, e5; }
public struct GKBox { public float e0, e1, e2, e3, e4, e5; }
public struct GKQuad { public float e0, e1, e2, e3; }
public struct GKTriangle { public float e0, e1, e2, e3, e4, e5, e6, e7, e8; }
public struct MDLVoxelIndexExtent2 { public int e0, e1, e2, e3, e4, e5, e6, e7; }

[StructLayout (LayoutKind.Explicit, Size = 48)]
public struct MPSImageHistogramInfo {
	[FieldOffset (0)] public ulong NumberOfHistogramEntries;
	[FieldOffset (8)] [MarshalAs (UnmanagedType.I1)] public bool HistogramForAlpha;
	[FieldOffset (16)] public Vector4 MinPixelValue;
	[FieldOffset (32)] public Vector4 MaxPixelValue;
}

public struct ObjCSuper {
	public IntPtr Receiver;
	public IntPtr SuperClass;
}

// One managed value of a token, with its lanes in the native order.
class Value {
	public string Token;
	public object Boxed;

	// Element indices that carry nothing: the fourth of each group of four.
	static bool Ignored (string token, int element)
	{
		switch (token) {
		case "NVector3": case "NVector3d": case "NMatrix3": case "NMatrix4x3":
			return element % 4 == 3;
		}
		return false;
	}

	static FieldInfo [] Fields (Type type)
	{
		return type.GetFields (BindingFlags.Public | BindingFlags.Instance).OrderBy (f => f.MetadataToken).ToArray ();
	}

	public static Type TypeOf (string token)
	{
		switch (token) {
		case "IntPtr": return typeof (IntPtr);
		case "nint": case "Int64": return typeof (long);
		case "nuint": case "UInt64": return typeof (ulong);
		case "int": return typeof (int);
		case "UInt32": return typeof (uint);
		case "float": return typeof (float);
		case "Double": case "nfloat": return typeof (double);
		case "bool": return typeof (bool);
		}
		return typeof (Value).Assembly.GetType (token, true);
	}

	static object Scalar (Type type, double lane)
	{
		if (type == typeof (IntPtr))
			return new IntPtr ((long) lane);
		if (type == typeof (bool))
			return ((long) lane & 1) != 0;
		return Convert.ChangeType (lane, type, CultureInfo.InvariantCulture);
	}

	static double Lane (object scalar)
	{
		if (scalar is IntPtr)
			return (double) ((IntPtr) scalar).ToInt64 ();
		if (scalar is bool)
			return (bool) scalar ? 1 : 0;
		return Convert.ToDouble (scalar, CultureInfo.InvariantCulture);
	}

	// A value whose lane k is first + k; elements that carry nothing get 99.
	public static Value Make (string token, ref int counter)
	{
		Type type = TypeOf (token);
		if (type.IsPrimitive || type == typeof (IntPtr))
			return new Value { Token = token, Boxed = Scalar (type, counter++) };
		if (type == typeof (MPSImageHistogramInfo)) {
			var info = new MPSImageHistogramInfo ();
			info.NumberOfHistogramEntries = (ulong) counter++;
			info.HistogramForAlpha = (counter++ & 1) != 0;
			info.MinPixelValue = (Vector4) Make ("Vector4", ref counter).Boxed;
			info.MaxPixelValue = (Vector4) Make ("Vector4", ref counter).Boxed;
			return new Value { Token = token, Boxed = info };
		}
		object boxed = Activator.CreateInstance (type);
		var fields = Fields (type);
		for (int i = 0; i < fields.Length; i++)
			fields [i].SetValue (boxed, Scalar (fields [i].FieldType, Ignored (token, i) ? 99 : counter++));
		return new Value { Token = token, Boxed = boxed };
	}

	// The lanes in the native order; `lanes` limits a Vector4 that stands
	// for a three-lane vector.
	public List<double> Lanes (int lanes = -1)
	{
		var result = new List<double> ();
		Type type = Boxed.GetType ();
		if (type.IsPrimitive || type == typeof (IntPtr)) {
			result.Add (Lane (Boxed));
		} else if (type == typeof (MPSImageHistogramInfo)) {
			var info = (MPSImageHistogramInfo) Boxed;
			result.Add (info.NumberOfHistogramEntries);
			result.Add (info.HistogramForAlpha ? 1 : 0);
			result.AddRange (new Value { Token = "Vector4", Boxed = info.MinPixelValue }.Lanes ());
			result.AddRange (new Value { Token = "Vector4", Boxed = info.MaxPixelValue }.Lanes ());
		} else {
			var fields = Fields (type);
			for (int i = 0; i < fields.Length; i++) {
				if (!Ignored (Token, i))
					result.Add (Lane (fields [i].GetValue (Boxed)));
			}
		}
		if (lanes >= 0)
			result = result.Take (lanes).ToList ();
		return result;
	}

	// Which lanes are bools (only their low bit is compared).
	public List<bool> BoolLanes ()
	{
		var lanes = Lanes ();
		var result = lanes.Select (l => false).ToList ();
		if (Token == "bool")
			result [0] = true;
		if (Token == "MPSImageHistogramInfo")
			result [1] = true;
		return result;
	}
}

static class TypedWrappersApp {
	[DllImport ("__Internal")]
	static extern int simdtest_recorded ([Out] double [] lanes, int capacity);

	[DllImport ("__Internal")]
	static extern int simdtest_marker ();

	[DllImport ("__Internal")]
	static extern CGPoint brevane_CGPoint__VNNormalizedFaceBoundingBoxPointForLandmarkPoint_Vector2_CGRect_nuint_nuint_string (
		Vector2 point, CGRect rect, ulong width, ulong height, ref IntPtr error);

	[DllImport ("__Internal")]
	static extern CGPoint brevane_CGPoint__VNImagePointForFaceLandmarkPoint_Vector2_CGRect_nuint_nuint_string (
		Vector2 point, CGRect rect, ulong width, ulong height, ref IntPtr error);

	public struct CGRect { public double x, y, width, height; }

	static IntPtr New (string className)
	{
		return Messaging.IntPtr_objc_msgSend (Class.GetHandle (className), Selector.GetHandle ("new"));
	}

	static int Main (string [] args)
	{
		switch (args.Length > 0 ? args [0] : "") {
		case "table":
			return Table ();
		case "catching":
			return Catching ();
		case "non-catching":
			return NonCatching ();
		case "vision":
			return Vision ();
		}
		Console.WriteLine ("usage: TypedWrappersApp table|catching|non-catching|vision");
		return 2;
	}

	static string Show (IEnumerable<double> lanes)
	{
		return "[" + string.Join (", ", lanes.Select (l => l.ToString (CultureInfo.InvariantCulture))) + "]";
	}

	static int Table ()
	{
		IntPtr sub = New ("SimdTesterSub");
		var super = new ObjCSuper { Receiver = sub, SuperClass = Class.GetHandle ("SimdTester") };
		int failed = 0;
		for (int i = 0; i < TypedWrapperCases.All.Length; i++) {
			var c = TypedWrapperCases.All [i];
			string failure = RunCase (c, TypedWrapperCases.Calls [i], sub, super);
			Console.WriteLine ("case {0} {1}", c [0], failure == null ? "ok" : "FAILED: " + failure);
			if (failure != null)
				failed++;
		}
		Console.WriteLine ("cases {0} failed {1}", TypedWrapperCases.All.Length, failed);
		var three = new Vector3 { e0 = 1.5f, e1 = -2.25f, e2 = 3.0e38f };
		var same = TypedWrappers.brevane_simd__Vector3_objc_msgSend_Vector3 (sub, Selector.GetHandle ("same:"), three);
		Console.WriteLine ("same three floats: {0}", same.e0 == three.e0 && same.e1 == three.e1 && same.e2 == three.e2);
		return failed == 0 ? 0 : 1;
	}

	static string RunCase (string [] c, Func<object [], object> send, IntPtr sub, ObjCSuper super)
	{
		string name = c [0];
		bool isSuper = name.Contains ("_objc_msgSendSuper");
		bool isStret = name.Contains ("_stret");
		bool float3 = name.StartsWith ("brevane_vector_float3_");
		string result = c [2];
		var tokens = c.Skip (3).ToArray ();
		// Direct calls: Mono 6.8 cannot invoke a P/Invoke method that returns a
		// structure in registers through reflection.
		var call = new List<object> ();
		if (isStret)
			call.Add (null);
		call.Add (isSuper ? (object) super : sub);
		call.Add (Selector.GetHandle (c [1]));
		int counter = 1;
		var values = new List<Value> ();
		var expected = new List<double> ();
		foreach (var token in tokens) {
			bool isRef = token.StartsWith ("ref ");
			var value = Value.Make (isRef ? token.Substring (4) : token, ref counter);
			values.Add (value);
			expected.AddRange (value.Lanes (float3 && value.Token == "Vector4" ? 3 : -1));
			call.Add (value.Boxed);
		}
		object [] arguments = call.ToArray ();
		object returned;
		try {
			returned = send (arguments);
		} catch (Exception e) {
			return "threw " + e;
		}

		var lanes = new double [256];
		int count = simdtest_recorded (lanes, lanes.Length);
		var recorded = lanes.Take (count).ToList ();
		if (!recorded.SequenceEqual (expected))
			return "arguments arrived as " + Show (recorded) + ", sent " + Show (expected);
		int marker = simdtest_marker ();
		if (marker != (isSuper ? 1 : 2))
			return "ran the implementation of " + (marker == 1 ? "SimdTester" : "SimdTesterSub");

		double s = 7 + expected.Sum ();
		int first = isStret ? 3 : 2;
		for (int i = 0; i < tokens.Length; i++) {
			if (!tokens [i].StartsWith ("ref "))
				continue;
			var before = values [i];
			var after = new Value { Token = before.Token, Boxed = arguments [first + i] };
			var bools = before.BoolLanes ();
			var want = before.Lanes ().Select ((l, k) => bools [k] ? 1 - l : l + 1000).ToList ();
			if (!after.Lanes ().SequenceEqual (want))
				return "ref argument " + (i + 1) + " came back as " + Show (after.Lanes ()) + ", expected " + Show (want);
		}

		if (result == "void")
			return null;
		var got = new Value { Token = result, Boxed = isStret ? arguments [0] : returned };
		int resultLanes = float3 && result == "Vector4" ? 3 : -1;
		var gotLanes = got.Lanes (resultLanes);
		var boolLanes = got.BoolLanes ();
		var wantLanes = gotLanes.Select ((l, k) => boolLanes [k] ? (double) (((long) (s + k) + marker) & 1) : s + k).ToList ();
		if (!gotLanes.SequenceEqual (wantLanes))
			return "result " + Show (gotLanes) + ", expected " + Show (wantLanes);
		if (resultLanes == 3 && ((Vector4) got.Boxed).e3 != 0)
			return "fourth element " + ((Vector4) got.Boxed).e3 + ", expected 0";
		return null;
	}

	static string lastEvent;

	static void ReportEvents ()
	{
		Runtime.MarshalObjectiveCException += (sender, e) => {
			lastEvent = e.ExceptionMode.ToString ();
		};
	}

	static void Report (string what, Action send)
	{
		lastEvent = "none";
		try {
			send ();
			Console.WriteLine ("{0}: returned", what);
		} catch (ObjCException e) {
			Console.WriteLine ("{0}: managed caught {1} reason={2} event={3}", what, e.GetType ().FullName, e.Reason, lastEvent);
		} catch (Exception e) {
			Console.WriteLine ("{0}: managed caught {1} event={2}", what, e.GetType ().FullName, lastEvent);
		}
	}

	static int Catching ()
	{
		ReportEvents ();
		IntPtr tester = New ("SimdTester");
		var super = new ObjCSuper { Receiver = New ("SimdTesterSub"), SuperClass = Class.GetHandle ("SimdTester") };
		Report ("IntPtr", () => TypedWrappers.brevane_IntPtr_objc_msgSend_IntPtr (tester, Selector.GetHandle ("raise:"), IntPtr.Zero));
		Report ("IntPtr super", () => TypedWrappers.brevane_IntPtr_objc_msgSendSuper_IntPtr (ref super, Selector.GetHandle ("raise:"), IntPtr.Zero));
		Report ("tessarine", () => TypedWrappers.tessarine_IntPtr_objc_msgSend_IntPtr (tester, Selector.GetHandle ("raise:"), IntPtr.Zero));
		Report ("simd", () => TypedWrappers.brevane_simd__IntPtr_objc_msgSend_IntPtr_Vector2 (tester, Selector.GetHandle ("raise:"), IntPtr.Zero, new Vector2 ()));
		Report ("float", () => TypedWrappers.brevane_float_objc_msgSend (tester, Selector.GetHandle ("raiseFloat")));
		Console.WriteLine ("done");
		return 0;
	}

	static int NonCatching ()
	{
		ReportEvents ();
		IntPtr tester = New ("SimdTester");
		Report ("simd", () => TypedWrappers.brevane_simd__IntPtr_objc_msgSend_Vector3 (tester, Selector.GetHandle ("raiseVector3:"), new Vector3 ()));
		Console.WriteLine ("done");
		return 0;
	}

	static int Vision ()
	{
		var rect = new CGRect { x = 1, y = 2, width = 3, height = 4 };
		for (int i = 0; i < 2; i++) {
			IntPtr error = new IntPtr (1);
			var p = brevane_CGPoint__VNNormalizedFaceBoundingBoxPointForLandmarkPoint_Vector2_CGRect_nuint_nuint_string (new Vector2 { e0 = 1, e1 = 2 }, rect, 10, 20, ref error);
			Console.WriteLine ("normalized ({0}, {1}) error={2}", p.e0, p.e1, Marshal.PtrToStringAnsi (error));
			error = new IntPtr (1);
			p = brevane_CGPoint__VNImagePointForFaceLandmarkPoint_Vector2_CGRect_nuint_nuint_string (new Vector2 { e0 = 1, e1 = 2 }, rect, 10, 20, ref error);
			Console.WriteLine ("image ({0}, {1}) error={2}", p.e0, p.e1, Marshal.PtrToStringAnsi (error));
		}
		return 0;
	}
}
