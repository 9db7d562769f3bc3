// The calling-convention table, managed side: AbiTarget's exported methods
// receive every shape of the table from native callers compiled at -O2
// (tests/e2e/abi_callers.mm, linked into this app's launcher) and compare
// what arrived with the table below; the result methods return the table's
// values for the native side to compare. The same callers then run against
// the native reference class, whose answers must be the same.
//
// Then managed code sends part of the table to the native reference class
// through the dynamic message-send wrappers, whose stack-argument copies and
// result registers the native side cannot see.
//
// Prints the native callers' "abi LABEL CASE=ok|wrong" lines, one
// "received CASE=..." line for each argument case whose values arrived
// wrong, and one "dyn CASE=ok|wrong ..." line per wrapper case.
using System;
using System.Runtime.InteropServices;
using System.Text;
using Foundation;
using ObjCRuntime;

[StructLayout (LayoutKind.Sequential)] struct F3 { public float X, Y, Z; }
[StructLayout (LayoutKind.Sequential)] struct UC3 { public byte A, B, C; }
[StructLayout (LayoutKind.Sequential)] struct I3 { public int A, B, C; }
[StructLayout (LayoutKind.Sequential)] struct FI { public float F; public int I; }
[StructLayout (LayoutKind.Sequential)] struct CI { public sbyte C; public int I; }
[StructLayout (LayoutKind.Sequential)] struct ID { public int I; public double D; }
[StructLayout (LayoutKind.Sequential)] struct DI { public double D; public int I; }
[StructLayout (LayoutKind.Sequential)] struct FF { public float A, B; }
[StructLayout (LayoutKind.Sequential)] struct FFI { public float A, B; public int I; }
[StructLayout (LayoutKind.Sequential)] struct IFF { public int I; public float A, B; }
[StructLayout (LayoutKind.Sequential)] struct F1 { public float F; }
[StructLayout (LayoutKind.Sequential)] struct PointD { public double X, Y; }
[StructLayout (LayoutKind.Sequential)] struct Wrap { public PointD P; }
[StructLayout (LayoutKind.Sequential)] struct LL { public long A, B; }
[StructLayout (LayoutKind.Sequential)] struct I5 { public int V0, V1, V2, V3, V4; }
[StructLayout (LayoutKind.Sequential)] struct S24 { public long A; public int B, C; public long D; }
[StructLayout (LayoutKind.Sequential)] struct S32 { public double A, B, C, D; }
[StructLayout (LayoutKind.Explicit)] struct U { [FieldOffset (0)] public int I; [FieldOffset (0)] public float F; }
// Fixed buffers: C arrays on the native side.
[StructLayout (LayoutKind.Sequential)] unsafe struct FX5 {
	public fixed byte B [5];
	public short S;
	public byte this [int i] {
		get { fixed (byte* p = B) return p [i]; }
		set { fixed (byte* p = B) p [i] = value; }
	}
	public static FX5 Make (byte b0, byte b1, byte b2, byte b3, byte b4, short s)
	{
		var v = new FX5 { S = s };
		v [0] = b0; v [1] = b1; v [2] = b2; v [3] = b3; v [4] = b4;
		return v;
	}
	public bool Same (FX5 o) => this [0] == o [0] && this [1] == o [1] && this [2] == o [2] && this [3] == o [3] && this [4] == o [4] && S == o.S;
	public override string ToString () => string.Format ("{{{0},{1},{2},{3},{4};{5}}}", this [0], this [1], this [2], this [3], this [4], S);
}
[StructLayout (LayoutKind.Sequential)] unsafe struct FXF {
	public fixed float F [3];
	public float this [int i] {
		get { fixed (float* p = F) return p [i]; }
		set { fixed (float* p = F) p [i] = value; }
	}
	public static FXF Make (float f0, float f1, float f2)
	{
		var v = new FXF ();
		v [0] = f0; v [1] = f1; v [2] = f2;
		return v;
	}
	public bool Same (FXF o) => this [0] == o [0] && this [1] == o [1] && this [2] == o [2];
	public override string ToString () => string.Format ("{{{0},{1},{2}}}", this [0], this [1], this [2]);
}
// Laid out unlike its encoding ("{PackedCL=cq}" is 16 bytes, this is 9): refused.
[StructLayout (LayoutKind.Sequential, Pack = 1)] struct PackedCL { public byte C; public long L; }
// Sized beyond its members ("{Sized=i}" is 4 bytes, this is 16): refused.
[StructLayout (LayoutKind.Sequential, Size = 16)] struct Sized { public int A; }
// Packed, but every member where the encoding puts it: classified by its members.
[StructLayout (LayoutKind.Sequential, Pack = 1)] struct PackedII { public int A, B; }

// The table's values; tests/e2e/abi_callers.mm holds the same.
static class Table {
	public static readonly F3 F3 = new F3 { X = 1.5f, Y = -2.25f, Z = 3.75f };
	public static readonly UC3 UC3 = new UC3 { A = 0x11, B = 0xc2, C = 0x7f };
	public static readonly I3 I3 = new I3 { A = -7, B = 123456, C = 0x7eadbeef };
	public static readonly FI FI = new FI { F = 1.5f, I = 42 };
	public static readonly CI CI = new CI { C = -5, I = 0x12345678 };
	public static readonly ID ID = new ID { I = -99, D = 2.5e10 };
	public static readonly DI DI = new DI { D = 6.125, I = -31 };
	public static readonly FF FF = new FF { A = 0.5f, B = -8.0f };
	public static readonly FFI FFI = new FFI { A = 9.5f, B = -1.25f, I = 77 };
	public static readonly IFF IFF = new IFF { I = 1000, A = 2.5f, B = -3.5f };
	public static readonly F1 F1 = new F1 { F = -6.5f };
	public static readonly F1 F1b = new F1 { F = 12.75f };
	public static readonly PointD DD = new PointD { X = 1.25, Y = -2.75 };
	public static readonly Wrap Wrap = new Wrap { P = new PointD { X = 3.5, Y = 4.5 } };
	public static readonly LL LL = new LL { A = 0x1122334455667788, B = -0x123456789 };
	public static readonly I5 I5 = new I5 { V0 = 11, V1 = -22, V2 = 33, V3 = -44, V4 = 55 };
	public static readonly S24 S24 = new S24 { A = -0x1000000001, B = 17, C = -18, D = 0x7000000000000001 };
	public static readonly S32 S32 = new S32 { A = 1.5, B = 2.5, C = 3.5, D = 4.5 };
	public static readonly U U = new U { I = 0x40490fdb };
	public static readonly FX5 FX5 = FX5.Make (0x11, 0x22, 0x33, 0x44, 0xf5, -12345);
	public static readonly FXF FXF = FXF.Make (0.25f, -1.5f, 1e10f);
	public static readonly PackedII PII = new PackedII { A = 7, B = -9 };
	public const float Float = 7.25f;
	public const double Double = -0.375;
	public static long L (int k) => 1000000000000L * k + k;
	public static double D (int k) => k + 0.5;
}

[Register ("AbiTarget")]
class AbiTarget : NSObject {
	public AbiTarget ()
	{
	}

	protected AbiTarget (IntPtr handle) : base (handle)
	{
	}

	// 1 when every value arrived as sent; otherwise says what did arrive.
	static int Check (string name, bool ok, params object [] received)
	{
		if (ok)
			return 1;
		var sb = new StringBuilder ();
		foreach (object value in received)
			sb.Append (' ').Append (Describe (value));
		Console.WriteLine ("received {0}=wrong{1}", name, sb);
		return 0;
	}

	internal static string Describe (object value)
	{
		if (value == null || value.GetType ().IsPrimitive)
			return Convert.ToString (value, System.Globalization.CultureInfo.InvariantCulture);
		var sb = new StringBuilder ("{");
		foreach (var field in value.GetType ().GetFields ())
			sb.Append (field.Name).Append ('=').Append (Describe (field.GetValue (value))).Append (';');
		return sb.Append ('}').ToString ();
	}

	static bool Same<T> (T a, T b) where T : struct => a.Equals (b);

	[Export ("argF3:")]
	public int ArgF3 (F3 v) => Check ("argF3:", Same (v, Table.F3), v);

	[Export ("argUC3:")]
	public int ArgUC3 (UC3 v) => Check ("argUC3:", Same (v, Table.UC3), v);

	[Export ("argI3:")]
	public int ArgI3 (I3 v) => Check ("argI3:", Same (v, Table.I3), v);

	[Export ("argFI:float:")]
	public int ArgFI (FI v, float f) => Check ("argFI:float:", Same (v, Table.FI) && f == Table.Float, v, f);

	[Export ("argCI:")]
	public int ArgCI (CI v) => Check ("argCI:", Same (v, Table.CI), v);

	[Export ("argID:")]
	public int ArgID (ID v) => Check ("argID:", Same (v, Table.ID), v);

	[Export ("argFFI:")]
	public int ArgFFI (FFI v) => Check ("argFFI:", Same (v, Table.FFI), v);

	[Export ("argI5:a:b:c:d:e:")]
	public int ArgI5 (I5 v, long a, long b, long c, long d, long e) =>
		Check ("argI5:a:b:c:d:e:", Same (v, Table.I5) && a == Table.L (1) && b == Table.L (2) && c == Table.L (3) &&
			d == Table.L (4) && e == Table.L (5), v, a, b, c, d, e);

	[Export ("argS24:tail:")]
	public int ArgS24 (S24 v, long tail) => Check ("argS24:tail:", Same (v, Table.S24) && tail == Table.L (6), v, tail);

	[Export ("arg7D:d2:d3:d4:d5:d6:d7:point:last:")]
	public int Arg7D (double d1, double d2, double d3, double d4, double d5, double d6, double d7, PointD p, double last) =>
		Check ("arg7D:d2:d3:d4:d5:d6:d7:point:last:", d1 == Table.D (1) && d2 == Table.D (2) && d3 == Table.D (3) &&
			d4 == Table.D (4) && d5 == Table.D (5) && d6 == Table.D (6) && d7 == Table.D (7) && Same (p, Table.DD) &&
			last == Table.Double, d1, d2, d3, d4, d5, d6, d7, p, last);

	[Export ("argR9:b:c:range:d:")]
	public int ArgR9 (long a, long b, long c, LL v, long d) =>
		Check ("argR9:b:c:range:d:", a == Table.L (1) && b == Table.L (2) && c == Table.L (3) && Same (v, Table.LL) &&
			d == Table.L (4), a, b, c, v, d);

	[Export ("argR9Mixed:b:c:pair:d:")]
	public int ArgR9Mixed (long a, long b, long c, ID v, long d) =>
		Check ("argR9Mixed:b:c:pair:d:", a == Table.L (1) && b == Table.L (2) && c == Table.L (3) && Same (v, Table.ID) &&
			d == Table.L (4), a, b, c, v, d);

	[Export ("argMany:l:d:l:d:l:d:l:d:l:d:l:d:l:d:d:d:")]
	public int ArgMany (double d1, long l1, double d2, long l2, double d3, long l3, double d4, long l4, double d5,
		long l5, double d6, long l6, double d7, long l7, double d8, double d9, double d10)
	{
		double [] d = { d1, d2, d3, d4, d5, d6, d7, d8, d9, d10 };
		long [] l = { l1, l2, l3, l4, l5, l6, l7 };
		bool ok = true;
		for (int i = 0; i < d.Length; i++)
			ok &= d [i] == Table.D (i + 1);
		for (int i = 0; i < l.Length; i++)
			ok &= l [i] == Table.L (i + 1);
		return Check ("argMany:l:d:l:d:l:d:l:d:l:d:l:d:l:d:d:d:", ok, d1, l1, d2, l2, d3, l3, d4, l4, d5, l5, d6, l6,
			d7, l7, d8, d9, d10);
	}

	[Export ("argUnion:float:")]
	public int ArgUnion (U u, float f) => Check ("argUnion:float:", u.I == Table.U.I && f == Table.Float, u.I, f);

	[Export ("argWrap:")]
	public int ArgWrap (Wrap w) => Check ("argWrap:", Same (w, Table.Wrap), w);

	[Export ("argF1:second:third:")]
	public int ArgF1 (F1 a, F1 b, double d) =>
		Check ("argF1:second:third:", Same (a, Table.F1) && Same (b, Table.F1b) && d == Table.Double, a, b, d);

	[Export ("argMix:i3:ff:di:")]
	public int ArgMix (UC3 a, I3 b, FF c, DI d) =>
		Check ("argMix:i3:ff:di:", Same (a, Table.UC3) && Same (b, Table.I3) && Same (c, Table.FF) && Same (d, Table.DI),
			a, b, c, d);

	[Export ("argFX5:tail:")]
	public int ArgFX5 (FX5 v, short tail) => Check ("argFX5:tail:", v.Same (Table.FX5) && tail == 77, v.ToString (), tail);

	[Export ("argFXF:")]
	public int ArgFXF (FXF v) => Check ("argFXF:", v.Same (Table.FXF), v.ToString ());

	[Export ("argPII:tail:")]
	public int ArgPII (PackedII v, int tail) => Check ("argPII:tail:", v.A == Table.PII.A && v.B == Table.PII.B && tail == 78, v.A, v.B, tail);

	[Export ("resultPII")] public PackedII ResultPII () => Table.PII;
	[Export ("resultFX5")] public FX5 ResultFX5 () => Table.FX5;
	[Export ("resultFXF")] public FXF ResultFXF () => Table.FXF;
	[Export ("resultF1")] public F1 ResultF1 () => Table.F1;
	[Export ("resultUC3")] public UC3 ResultUC3 () => Table.UC3;
	[Export ("resultFF")] public FF ResultFF () => Table.FF;
	[Export ("resultFI")] public FI ResultFI () => Table.FI;
	[Export ("resultCI")] public CI ResultCI () => Table.CI;
	[Export ("resultF3")] public F3 ResultF3 () => Table.F3;
	[Export ("resultI3")] public I3 ResultI3 () => Table.I3;
	[Export ("resultIFF")] public IFF ResultIFF () => Table.IFF;
	[Export ("resultFFI")] public FFI ResultFFI () => Table.FFI;
	[Export ("resultDD")] public PointD ResultDD () => Table.DD;
	[Export ("resultLL")] public LL ResultLL () => Table.LL;
	[Export ("resultID")] public ID ResultID () => Table.ID;
	[Export ("resultDI")] public DI ResultDI () => Table.DI;
	[Export ("resultWrap")] public Wrap ResultWrap () => Table.Wrap;
	[Export ("resultUnion")] public U ResultUnion () => Table.U;
	[Export ("resultS24:")] public S24 ResultS24 (long seed) => seed == Table.L (5) ? Table.S24 : new S24 ();
	[Export ("resultS32")] public S32 ResultS32 () => Table.S32;
}

// Registered on first use: refused, since native callers would lay the
// argument out as its encoding says.
[Register ("AbiPackedTarget")]
class AbiPackedTarget : NSObject {
	[Export ("argPacked:")]
	public int ArgPacked (PackedCL v) => 1;
}

[Register ("AbiSizedTarget")]
class AbiSizedTarget : NSObject {
	[Export ("resultSized")]
	public Sized ResultSized () => new Sized ();
}

static class AbiApp {
	[DllImport ("__Internal")]
	static extern void abi_run_table (IntPtr target, string label, byte [] buffer, int size);

	[DllImport ("__Internal")]
	static extern void abi_run_reference (string label, byte [] buffer, int size);

	static void Print (byte [] buffer)
	{
		int length = Array.IndexOf (buffer, (byte) 0);
		Console.Write (Encoding.UTF8.GetString (buffer, 0, length < 0 ? buffer.Length : length));
	}

	[StructLayout (LayoutKind.Sequential)]
	struct ObjCSuper {
		public IntPtr Receiver;
		public IntPtr Class;
	}

	const string Dyn = "brevane_dyn_objc_msgSend";
	const string DynSuper = "brevane_dyn_objc_msgSendSuper";
	const string DynStret = "brevane_dyn_objc_msgSend_stret";
	const string DynSuperStret = "brevane_dyn_objc_msgSendSuper_stret";

	[DllImport ("__Internal", EntryPoint = Dyn)]
	static extern IntPtr dyn_new (IntPtr receiver, IntPtr selector);
	[DllImport ("__Internal", EntryPoint = Dyn)]
	static extern int dyn_I5 (IntPtr receiver, IntPtr selector, I5 v, long a, long b, long c, long d, long e);
	[DllImport ("__Internal", EntryPoint = DynSuper)]
	static extern int dyn_super_I5 (ref ObjCSuper super, IntPtr selector, I5 v, long a, long b, long c, long d, long e);
	[DllImport ("__Internal", EntryPoint = Dyn)]
	static extern int dyn_7D (IntPtr receiver, IntPtr selector, double d1, double d2, double d3, double d4, double d5,
		double d6, double d7, PointD p, double last);
	[DllImport ("__Internal", EntryPoint = Dyn)]
	static extern int dyn_many (IntPtr receiver, IntPtr selector, double d1, long l1, double d2, long l2, double d3,
		long l3, double d4, long l4, double d5, long l5, double d6, long l6, double d7, long l7, double d8, double d9,
		double d10);
	[DllImport ("__Internal", EntryPoint = Dyn)]
	static extern int dyn_mix (IntPtr receiver, IntPtr selector, UC3 a, I3 b, FF c, DI d);
	[DllImport ("__Internal", EntryPoint = Dyn)]
	static extern IFF dyn_IFF (IntPtr receiver, IntPtr selector);
	[DllImport ("__Internal", EntryPoint = Dyn)]
	static extern DI dyn_DI (IntPtr receiver, IntPtr selector);
	[DllImport ("__Internal", EntryPoint = Dyn)]
	static extern F3 dyn_F3 (IntPtr receiver, IntPtr selector);
	// A result through memory: the hidden result pointer comes first, as the
	// _stret forms take it.
	[DllImport ("__Internal", EntryPoint = DynStret)]
	static extern S32 dyn_stret_S32 (IntPtr receiver, IntPtr selector);
	[DllImport ("__Internal", EntryPoint = DynSuperStret)]
	static extern S24 dyn_super_stret_S24 (ref ObjCSuper super, IntPtr selector, long seed);

	static void DynCase (string name, Func<bool> run, Func<object> received)
	{
		bool ok = run ();
		Console.WriteLine ("dyn {0}={1}", name, ok ? "ok" : "wrong " + received ());
	}

	static void DynamicWrappers ()
	{
		IntPtr reference = dyn_new (Class.GetHandle ("AbiReference"), Selector.GetHandle ("new"));
		IntPtr child = dyn_new (Class.GetHandle ("AbiReferenceChild"), Selector.GetHandle ("new"));
		var super = new ObjCSuper { Receiver = child, Class = Class.GetHandle ("AbiReference") };
		Func<string, IntPtr> sel = Selector.GetHandle;
		Func<int, long> L = Table.L;
		Func<int, double> D = Table.D;

		DynCase ("argI5:a:b:c:d:e:", () => dyn_I5 (reference, sel ("argI5:a:b:c:d:e:"), Table.I5, L (1), L (2), L (3), L (4), L (5)) == 1, () => "");
		DynCase ("super argI5:a:b:c:d:e:", () => dyn_super_I5 (ref super, sel ("argI5:a:b:c:d:e:"), Table.I5, L (1), L (2), L (3), L (4), L (5)) == 1, () => "");
		DynCase ("arg7D:d2:d3:d4:d5:d6:d7:point:last:", () => dyn_7D (reference, sel ("arg7D:d2:d3:d4:d5:d6:d7:point:last:"),
			D (1), D (2), D (3), D (4), D (5), D (6), D (7), Table.DD, Table.Double) == 1, () => "");
		DynCase ("argMany:l:d:l:d:l:d:l:d:l:d:l:d:l:d:d:d:", () => dyn_many (reference, sel ("argMany:l:d:l:d:l:d:l:d:l:d:l:d:l:d:d:d:"),
			D (1), L (1), D (2), L (2), D (3), L (3), D (4), L (4), D (5), L (5), D (6), L (6), D (7), L (7), D (8), D (9), D (10)) == 1, () => "");
		DynCase ("argMix:i3:ff:di:", () => dyn_mix (reference, sel ("argMix:i3:ff:di:"), Table.UC3, Table.I3, Table.FF, Table.DI) == 1, () => "");
		IFF iff = default (IFF);
		DynCase ("resultIFF", () => (iff = dyn_IFF (reference, sel ("resultIFF"))).Equals (Table.IFF), () => AbiTarget.Describe (iff));
		DI di = default (DI);
		DynCase ("resultDI", () => (di = dyn_DI (reference, sel ("resultDI"))).Equals (Table.DI), () => AbiTarget.Describe (di));
		F3 f3 = default (F3);
		DynCase ("resultF3", () => (f3 = dyn_F3 (reference, sel ("resultF3"))).Equals (Table.F3), () => AbiTarget.Describe (f3));
		S32 s32 = default (S32);
		DynCase ("stret resultS32", () => (s32 = dyn_stret_S32 (reference, sel ("resultS32"))).Equals (Table.S32), () => AbiTarget.Describe (s32));
		S24 s24 = default (S24);
		DynCase ("super stret resultS24:", () => (s24 = dyn_super_stret_S24 (ref super, sel ("resultS24:"), L (5))).Equals (Table.S24), () => AbiTarget.Describe (s24));
	}

	// What registration says of structures whose layout the host cannot
	// know from their encoding.
	static void Registrations ()
	{
		// Twice: a refusal leaves no half-made class behind to trip the next try.
		foreach (string label in new [] { "packed", "packed again" }) {
			try {
				new AbiPackedTarget ();
				Console.WriteLine ("register {0}=accepted", label);
			} catch (NotSupportedException e) {
				Console.WriteLine ("register {0}=refused {1}", label, e.Message);
			}
		}
		try {
			new AbiSizedTarget ();
			Console.WriteLine ("register sized=accepted");
		} catch (NotSupportedException e) {
			Console.WriteLine ("register sized=refused {0}", e.Message);
		}
	}

	static int Main (string [] args)
	{
		var buffer = new byte [16384];
		var target = new AbiTarget ();
		abi_run_table (target.Handle, "managed", buffer, buffer.Length);
		Print (buffer);
		Array.Clear (buffer, 0, buffer.Length);
		abi_run_reference ("native", buffer, buffer.Length);
		Print (buffer);
		DynamicWrappers ();
		Registrations ();
		GC.KeepAlive (target);
		return 0;
	}
}
