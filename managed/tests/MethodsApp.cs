// Native messages into exported managed methods. Two modes, named by the
// first app argument:
//   messages    (the default) sends real messages (objc_msgSend and its
//               _stret form) to the exported methods of Counter and prints
//               one "case=result" line per case; it needs the host's method
//               entry points.
//   self-check  prints the methods the runtime registered on Counter's class
//               and metaclass with their type encodings ("method SIDE
//               SELECTOR ENCODING"), the entry point kind chosen for each,
//               and what the host's entries for the managed lookups answer.
using System;
using System.Collections.Generic;
using System.Reflection;
using System.Runtime.InteropServices;
using Foundation;
using ObjCRuntime;

[StructLayout (LayoutKind.Sequential)]
struct PointD {
	public double X, Y;
	public PointD (double x, double y) { X = x; Y = y; }
}

// A smart enum: each member crosses as its native string.
enum Shade {
	[Field ("BVShadeLight")] Light,
	[Field ("BVShadeDark")] Dark,
}

// 32 bytes: returned through memory.
[StructLayout (LayoutKind.Sequential)]
struct Quad {
	public double A, B, C, D;
}

[Register ("Counter")]
class Counter : NSObject {
	int total;

	public Counter ()
	{
	}

	[Export ("initWithStart:")]
	public Counter (int start)
	{
		total = start;
	}

	protected Counter (IntPtr handle) : base (handle)
	{
	}

	[Export ("add:")]
	public int Add (int n) => total += n;

	[Export ("total")]
	public int Total {
		get { return total; }
		set { total = value; }
	}

	[Export ("scale:by:")]
	public double Scale (double value, double factor) => value * factor;

	[Export ("half:")]
	public float Half (float value) => value / 2;

	[Export ("isPositive:")]
	public bool IsPositive (int n) => n > 0;

	[Export ("big:")]
	public long Big (long n) => n * 1000000000L;

	[Export ("greet:")]
	public string Greet (string name) => "hello " + name;

	[Export ("echo:")]
	public NSObject Echo (NSObject obj) => obj;

	[Export ("describe:")]
	public string Describe ([Transient] NSObject obj) => obj == null ? "(null)" : obj.GetType ().Name;

	[Export ("makeLabel:")]
	public bool MakeLabel (out NSString label)
	{
		label = new NSString ("label-" + total);
		return true;
	}

	[Export ("copyLabel")]
	[return: Release]
	public NSString CopyLabel () => new NSString ("copy-" + total);

	[Export ("offset:by:")]
	public PointD Offset (PointD point, double delta) => new PointD (point.X + delta, point.Y + delta);

	[Export ("quadFrom:")]
	public Quad QuadFrom (double seed) => new Quad { A = seed, B = seed * 2, C = seed * 3, D = seed * 4 };

	[Export ("nameOfSelector:")]
	public string NameOfSelector (Selector selector) => selector == null ? "(null)" : selector.Name;

	[Export ("nameOfClass:")]
	public string NameOfClass (Class cls) => cls == null ? "(null)" : cls.Name;

	// The transient peer the last failWith: received.
	public static NSObject LastTransient;

	[Export ("failWith:")]
	public void FailWith ([Transient] NSObject obj)
	{
		LastTransient = obj;
		throw new InvalidOperationException ("managed failure with a transient argument");
	}

	[Export ("fail")]
	public void Fail ()
	{
		throw new InvalidOperationException ("managed failure");
	}

	[Export ("scaled:")]
	[return: BindAs (typeof (NSNumber))]
	public double? Scaled ([BindAs (typeof (NSNumber))] double? value) => value * 2;

	[Export ("sumOf:")]
	public int SumOf ([BindAs (typeof (NSNumber []))] int [] values)
	{
		int sum = 0;
		foreach (int v in values)
			sum += v;
		return sum;
	}

	[Export ("opposite:")]
	[return: BindAs (typeof (NSString))]
	public Shade Opposite ([BindAs (typeof (NSString))] Shade shade) => shade == Shade.Light ? Shade.Dark : Shade.Light;

	// Native code passes a block for the delegate; -1 for a nil block.
	[Export ("each:count:")]
	public int Each (Action<int> action, int count)
	{
		if (action == null)
			return -1;
		for (int i = 0; i < count; i++)
			action (i);
		return count;
	}

	// Native code receives a block and runs it.
	[Export ("multiplier:")]
	public Func<int, int> Multiplier (int factor) => v => v * factor;

	[Export ("version")]
	public static int Version () => 3;

	[Export ("ratio")]
	public static double Ratio => 0.25;

	[Export ("counterWithTotal:")]
	public static Counter Create (int total) => new Counter (total);
}

static class MethodsApp {
	const string LIBOBJC = "/usr/lib/libobjc.dylib";

	[DllImport (LIBOBJC, EntryPoint = "objc_msgSend")]
	static extern PointD PointD_objc_msgSend_PointD_double (IntPtr receiver, IntPtr selector, PointD point, double delta);

	[DllImport (LIBOBJC, EntryPoint = "objc_msgSend_stret")]
	static extern void Quad_objc_msgSend_stret_double (out Quad result, IntPtr receiver, IntPtr selector, double seed);

	[DllImport (LIBOBJC, EntryPoint = "objc_msgSend")]
	static extern int int_objc_msgSend_IntPtr (IntPtr receiver, IntPtr selector, IntPtr arg1);

	[DllImport (LIBOBJC, EntryPoint = "objc_msgSend")]
	static extern int int_objc_msgSend_IntPtr_int (IntPtr receiver, IntPtr selector, IntPtr arg1, int arg2);

	[DllImport (LIBOBJC, EntryPoint = "objc_msgSend")]
	static extern int int_objc_msgSend_IntPtr_int_int (IntPtr receiver, IntPtr selector, IntPtr arg1, int arg2, int arg3);

	[DllImport ("__Internal")]
	static extern IntPtr class_copyMethodList (IntPtr cls, out uint count);

	[DllImport ("__Internal")]
	static extern IntPtr method_getName (IntPtr method);

	[DllImport ("__Internal")]
	static extern IntPtr method_getTypeEncoding (IntPtr method);

	[DllImport ("__Internal")]
	static extern IntPtr sel_getName (IntPtr selector);

	[DllImport ("__Internal")]
	static extern IntPtr object_getClass (IntPtr obj);

	[DllImport ("__Internal")]
	static extern void free (IntPtr ptr);

	[DllImport ("__Internal")]
	static extern IntPtr brevane_get_class (IntPtr cls, ref uint exception_gchandle);

	[DllImport ("__Internal")]
	static extern IntPtr brevane_get_selector (IntPtr selector, ref uint exception_gchandle);

	[DllImport ("__Internal")]
	static extern void brevane_get_method_for_selector (IntPtr cls, IntPtr selector, [MarshalAs (UnmanagedType.I1)] bool is_static, IntPtr description, ref uint exception_gchandle);

	[DllImport ("__Internal")]
	static extern void brevane_get_method_and_object_for_selector (IntPtr cls, IntPtr selector, [MarshalAs (UnmanagedType.I1)] bool is_static, IntPtr native_object, out IntPtr managed_object, IntPtr description, ref uint exception_gchandle);

	[DllImport ("__Internal")]
	[return: MarshalAs (UnmanagedType.I1)]
	static extern bool brevane_is_parameter_out (IntPtr method, int parameter, ref uint exception_gchandle);

	[DllImport ("__Internal")]
	[return: MarshalAs (UnmanagedType.I1)]
	static extern bool brevane_is_parameter_transient (IntPtr method, int parameter, ref uint exception_gchandle);

	[DllImport ("__Internal")]
	static extern void brevane_dispose (IntPtr managed_object, ref uint exception_gchandle);

	static IntPtr Sel (string name) => Selector.GetHandle (name);

	static int Main (string [] args)
	{
		string mode = args.Length > 0 ? args [0] : "messages";
		switch (mode) {
		case "messages":
			return Messages ();
		case "self-check":
			return SelfCheck ();
		default:
			Console.WriteLine ("usage: MethodsApp [messages|self-check]");
			return 2;
		}
	}

	// Every case runs on its own, so one failure does not hide the others.
	static void Case (string name, Func<object> run)
	{
		string result;
		try {
			result = Format (run ());
		} catch (Exception e) {
			result = "exception " + e.GetType ().FullName + ": " + e.Message;
		}
		Console.WriteLine ("{0}={1}", name, result);
	}

	static string Format (object value)
	{
		if (value == null)
			return "(null)";
		if (value is double d)
			return d.ToString ("R", System.Globalization.CultureInfo.InvariantCulture);
		if (value is float f)
			return f.ToString ("R", System.Globalization.CultureInfo.InvariantCulture);
		return value.ToString ();
	}

	static int Messages ()
	{
		var counter = new Counter ();
		IntPtr h = counter.Handle;
		IntPtr cls = Class.GetHandle ("Counter");

		Case ("add", () => Messaging.int_objc_msgSend_int (h, Sel ("add:"), 5) + "," + Messaging.int_objc_msgSend_int (h, Sel ("add:"), 2));
		Case ("same-peer", () => Runtime.GetNSObject<Counter> (h) == counter);
		Case ("total", () => Messaging.int_objc_msgSend (h, Sel ("total")));
		Case ("set-total", () => {
			Messaging.void_objc_msgSend_int (h, Sel ("setTotal:"), 40);
			return counter.Total;
		});
		Case ("scale", () => Messaging.double_objc_msgSend_double_double (h, Sel ("scale:by:"), 1.5, 4));
		Case ("half", () => Messaging.float_objc_msgSend_float (h, Sel ("half:"), 5f));
		Case ("is-positive", () => Messaging.bool_objc_msgSend_int (h, Sel ("isPositive:"), 3) + "," + Messaging.bool_objc_msgSend_int (h, Sel ("isPositive:"), -3));
		Case ("big", () => Messaging.long_objc_msgSend_long (h, Sel ("big:"), 7));
		Case ("greet", () => {
			using (var name = new NSString ("native"))
				return NSString.FromHandle (Messaging.IntPtr_objc_msgSend_IntPtr (h, Sel ("greet:"), name.Handle));
		});
		Case ("greet-nil", () => NSString.FromHandle (Messaging.IntPtr_objc_msgSend_IntPtr (h, Sel ("greet:"), IntPtr.Zero)));
		Case ("echo", () => {
			var number = new NSNumber (9);
			return Messaging.IntPtr_objc_msgSend_IntPtr (h, Sel ("echo:"), number.Handle) == number.Handle;
		});
		Case ("describe", () => {
			var number = new NSNumber (1);
			return NSString.FromHandle (Messaging.IntPtr_objc_msgSend_IntPtr (h, Sel ("describe:"), number.Handle));
		});
		Case ("out-label", () => {
			IntPtr label;
			bool ok = Messaging.bool_objc_msgSend_out_IntPtr (h, Sel ("makeLabel:"), out label);
			return ok + "," + NSString.FromHandle (label);
		});
		Case ("copy-label", () => {
			IntPtr label = Messaging.IntPtr_objc_msgSend (h, Sel ("copyLabel"));
			string text = NSString.FromHandle (label);
			Messaging.void_objc_msgSend (label, Selector.GetHandle ("release")); // the caller owns it
			return text;
		});
		Case ("offset", () => {
			PointD p = PointD_objc_msgSend_PointD_double (h, Sel ("offset:by:"), new PointD (1, 2), 0.5);
			return Format (p.X) + "," + Format (p.Y);
		});
		Case ("quad", () => {
			Quad q;
			Quad_objc_msgSend_stret_double (out q, h, Sel ("quadFrom:"), 1.5);
			return Format (q.A) + "," + Format (q.B) + "," + Format (q.C) + "," + Format (q.D);
		});
		Case ("selector-arg", () => NSString.FromHandle (Messaging.IntPtr_objc_msgSend_IntPtr (h, Sel ("nameOfSelector:"), Sel ("add:"))));
		Case ("class-arg", () => NSString.FromHandle (Messaging.IntPtr_objc_msgSend_IntPtr (h, Sel ("nameOfClass:"), cls)));
		Case ("static-version", () => Messaging.int_objc_msgSend (cls, Sel ("version")));
		Case ("static-ratio", () => Messaging.double_objc_msgSend (cls, Sel ("ratio")));
		Case ("static-create", () => Runtime.GetNSObject<Counter> (Messaging.IntPtr_objc_msgSend_int (cls, Sel ("counterWithTotal:"), 12)).Total);
		Case ("native-init", () => {
			IntPtr obj = Messaging.IntPtr_objc_msgSend (Messaging.IntPtr_objc_msgSend (cls, Selector.GetHandle ("alloc")), Selector.GetHandle ("init"));
			return Runtime.GetNSObject<Counter> (obj).Total;
		});
		Case ("native-init-with-start", () => {
			IntPtr obj = Messaging.IntPtr_objc_msgSend_int (Messaging.IntPtr_objc_msgSend (cls, Selector.GetHandle ("alloc")), Sel ("initWithStart:"), 10);
			var peer = Runtime.GetNSObject<Counter> (obj);
			return peer.Total + "," + Messaging.int_objc_msgSend_int (obj, Sel ("add:"), 1);
		});
		Case ("bindas-scaled", () => {
			var number = new NSNumber (1.25);
			IntPtr result = Messaging.IntPtr_objc_msgSend_IntPtr (h, Sel ("scaled:"), number.Handle);
			return Runtime.GetNSObject<NSNumber> (result).DoubleValue;
		});
		Case ("bindas-scaled-nil", () => Messaging.IntPtr_objc_msgSend_IntPtr (h, Sel ("scaled:"), IntPtr.Zero) == IntPtr.Zero);
		Case ("bindas-sum", () => {
			using (var array = new NSArray (new NSNumber (1), new NSNumber (20), new NSNumber (300)))
				return int_objc_msgSend_IntPtr (h, Sel ("sumOf:"), array.Handle);
		});
		Case ("bindas-opposite", () => {
			using (var light = new NSString ("BVShadeLight"))
				return NSString.FromHandle (Messaging.IntPtr_objc_msgSend_IntPtr (h, Sel ("opposite:"), light.Handle));
		});
		Case ("bindas-unknown-shade", () => {
			using (var grey = new NSString ("BVShadeGrey"))
				return NSString.FromHandle (Messaging.IntPtr_objc_msgSend_IntPtr (h, Sel ("opposite:"), grey.Handle));
		});
		IntPtr caller = Class.GetHandle ("BlockCaller");
		Case ("block-arg", () => int_objc_msgSend_IntPtr_int (caller, Sel ("sumOfSquaresFrom:count:"), h, 4));
		Case ("block-arg-nil", () => int_objc_msgSend_IntPtr (caller, Sel ("nilBlockTo:"), h));
		Case ("block-result", () => int_objc_msgSend_IntPtr_int_int (caller, Sel ("multiplierOf:factor:applyTo:"), h, 6, 7));
		// The call's clean-up runs although the exception leaves the method:
		// the peer made for the argument only is disposed.
		Case ("fail-transient", () => {
			IntPtr obj = Messaging.IntPtr_objc_msgSend (Class.GetHandle ("NSObject"), Sel ("new"));
			string thrown = "none";
			try {
				Messaging.void_objc_msgSend_IntPtr (h, Sel ("failWith:"), obj);
			} catch (InvalidOperationException e) {
				thrown = e.Message;
			}
			bool disposed = Counter.LastTransient != null && Counter.LastTransient.Handle == IntPtr.Zero;
			Messaging.void_objc_msgSend (obj, Sel ("release"));
			return thrown + " disposed=" + disposed;
		});
		Case ("fail", () => {
			Messaging.void_objc_msgSend (h, Sel ("fail"));
			return "no exception";
		});
		return 0;
	}

	static int SelfCheck ()
	{
		// Registering the class happens on first use.
		var counter = new Counter ();
		IntPtr cls = Class.GetHandle ("Counter");
		PrintMethods ("instance", cls);
		PrintMethods ("class", object_getClass (cls));

		foreach (var m in typeof (Counter).GetMembers (BindingFlags.DeclaredOnly | BindingFlags.Public | BindingFlags.NonPublic | BindingFlags.Instance | BindingFlags.Static)) {
			var export = (ExportAttribute) Attribute.GetCustomAttribute (m, typeof (ExportAttribute), false);
			if (export != null && m is MethodBase)
				Console.WriteLine ("kind {0}={1}", export.Selector, RuntimeDiagnostics.GetExportKind (typeof (Counter), export.Selector, ((MethodBase) m).IsStatic, m is ConstructorInfo));
			else if (export != null && m is PropertyInfo)
				Console.WriteLine ("kind {0}={1}", export.Selector, RuntimeDiagnostics.GetExportKind (typeof (Counter), export.Selector, ((PropertyInfo) m).GetGetMethod ().IsStatic, false));
		}
		Console.WriteLine ("kind init={0}", RuntimeDiagnostics.GetExportKind (typeof (Counter), "init", false, true));

		// The managed lookups, through the host's entries for them.
		IntPtr description = Marshal.AllocHGlobal (16 + 8 * 8);
		Lookup ("lookup add:", () => LookupMethod (cls, "add:", false, description, counter.Handle, counter));
		Lookup ("lookup total", () => LookupMethod (cls, "total", false, description, counter.Handle, counter));
		Lookup ("lookup setTotal:", () => LookupMethod (cls, "setTotal:", false, description, counter.Handle, counter));
		Lookup ("lookup copyLabel", () => LookupMethod (cls, "copyLabel", false, description, counter.Handle, counter));
		Lookup ("lookup version", () => LookupStatic (cls, "version", true, description));
		Lookup ("lookup initWithStart:", () => LookupStatic (cls, "initWithStart:", false, description));
		Lookup ("lookup init", () => LookupStatic (cls, "init", false, description));
		Lookup ("lookup missing", () => LookupStatic (cls, "noSuchSelector", true, description));
		Lookup ("lookup fresh-receiver", () => {
			// An object native code allocated but never initialised through a
			// managed constructor gets its peer through the handle constructor.
			IntPtr obj = Messaging.IntPtr_objc_msgSend (cls, Selector.GetHandle ("alloc"));
			IntPtr managed;
			uint exception = 0;
			brevane_get_method_and_object_for_selector (cls, Sel ("add:"), false, obj, out managed, description, ref exception);
			Check (exception);
			var peer = (Counter) FromPointer (managed);
			return peer.GetType ().Name + " handle-matches=" + (peer.Handle == obj) + " paired=" + (Runtime.GetNSObject<Counter> (obj) == peer);
		});

		Lookup ("param makeLabel: 0", () => {
			IntPtr method = MethodOf (cls, "makeLabel:", description, counter);
			uint exception = 0;
			bool is_out = brevane_is_parameter_out (method, 0, ref exception);
			bool transient = brevane_is_parameter_transient (method, 0, ref exception);
			Check (exception);
			return "out=" + is_out + " transient=" + transient;
		});
		Lookup ("param describe: 0", () => {
			IntPtr method = MethodOf (cls, "describe:", description, counter);
			uint exception = 0;
			bool is_out = brevane_is_parameter_out (method, 0, ref exception);
			bool transient = brevane_is_parameter_transient (method, 0, ref exception);
			Check (exception);
			return "out=" + is_out + " transient=" + transient;
		});
		Lookup ("param add: 5", () => {
			IntPtr method = MethodOf (cls, "add:", description, counter);
			uint exception = 0;
			brevane_is_parameter_out (method, 5, ref exception);
			Check (exception);
			return "no exception";
		});
		Lookup ("get-class", () => {
			uint exception = 0;
			var c = (Class) FromPointer (brevane_get_class (cls, ref exception));
			Check (exception);
			return c.Name + " handle-matches=" + (c.Handle == cls);
		});
		Lookup ("get-selector", () => {
			uint exception = 0;
			var s = (Selector) FromPointer (brevane_get_selector (Sel ("add:"), ref exception));
			Check (exception);
			return s.Name;
		});
		Lookup ("dispose", () => {
			var disposable = new Counter ();
			uint exception = 0;
			brevane_dispose (ToPointer (disposable), ref exception);
			Check (exception);
			return "handle-zero=" + (disposable.Handle == IntPtr.Zero);
		});
		Marshal.FreeHGlobal (description);
		return 0;
	}

	static void PrintMethods (string side, IntPtr cls)
	{
		uint count;
		IntPtr list = class_copyMethodList (cls, out count);
		var lines = new List<string> ();
		for (int i = 0; i < count; i++) {
			IntPtr method = Marshal.ReadIntPtr (list, i * IntPtr.Size);
			string name = Marshal.PtrToStringAnsi (sel_getName (method_getName (method)));
			string types = Marshal.PtrToStringAnsi (method_getTypeEncoding (method));
			lines.Add (string.Format ("method {0} {1} {2}", side, name, types));
		}
		if (list != IntPtr.Zero)
			free (list);
		lines.Sort (StringComparer.Ordinal);
		foreach (var line in lines)
			Console.WriteLine (line);
	}

	static void Lookup (string name, Func<string> run)
	{
		string result;
		try {
			result = run ();
		} catch (Exception e) {
			result = "exception " + e.GetType ().FullName;
		}
		Console.WriteLine ("{0}={1}", name, result);
	}

	static string Describe (IntPtr description)
	{
		var method = (MethodBase) FromPointer (Marshal.ReadIntPtr (description));
		int flags = Marshal.ReadInt32 (description, 8);
		string name = method is ConstructorInfo ? ".ctor(" + method.GetParameters ().Length + ")" : method.Name;
		return string.Format ("{0}.{1} flags=0x{2:x}", method.DeclaringType.Name, name, flags);
	}

	static void Clear (IntPtr description)
	{
		for (int i = 0; i < 16 + 8 * 8; i += 8)
			Marshal.WriteInt64 (description, i, 0);
	}

	static string LookupMethod (IntPtr cls, string selector, bool is_static, IntPtr description, IntPtr obj, object expected)
	{
		Clear (description);
		IntPtr managed;
		uint exception = 0;
		brevane_get_method_and_object_for_selector (cls, Sel (selector), is_static, obj, out managed, description, ref exception);
		Check (exception);
		return Describe (description) + " this-matches=" + (FromPointer (managed) == expected);
	}

	static string LookupStatic (IntPtr cls, string selector, bool is_static, IntPtr description)
	{
		Clear (description);
		uint exception = 0;
		brevane_get_method_for_selector (cls, Sel (selector), is_static, description, ref exception);
		Check (exception);
		return Describe (description);
	}

	static IntPtr MethodOf (IntPtr cls, string selector, IntPtr description, Counter counter)
	{
		LookupMethod (cls, selector, false, description, counter.Handle, counter);
		return Marshal.ReadIntPtr (description);
	}

	static void Check (uint exception)
	{
		if (exception == 0)
			return;
		GCHandle handle = GCHandle.FromIntPtr ((IntPtr) (long) exception);
		var e = (Exception) handle.Target;
		handle.Free ();
		throw e;
	}

	// Managed objects cross the host's entries as raw object pointers.
	[StructLayout (LayoutKind.Explicit)]
	struct ObjectPointer {
		[FieldOffset (0)] public object Object;
		[FieldOffset (0)] public IntPtr Pointer;
	}

	static object FromPointer (IntPtr pointer)
	{
		var p = default (ObjectPointer);
		p.Pointer = pointer;
		return p.Object;
	}

	static IntPtr ToPointer (object obj)
	{
		var p = default (ObjectPointer);
		p.Object = obj;
		return p.Pointer;
	}
}
