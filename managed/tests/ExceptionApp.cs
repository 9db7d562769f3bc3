// Scenarios for the exception tests, one per run: the first app argument
// names it, "key=value" arguments after it set options. The test launcher
// (tests/e2e/exception_host.mm) sets the exception modes and supplies the
// native crossing points. Every scenario prints what it saw, one fact per
// line.
//
// Options:
//   managed-event=report|N|throw  a MarshalManagedException handler prints
//                                 the event, then keeps the mode, sets mode N
//                                 or throws
//   objc-event=report|N|throw     the same for MarshalObjectiveCException
//   inject=FAULT           replaces a managed callback in the host first
using System;
using System.Reflection;
using System.Collections.Generic;
using System.Runtime.CompilerServices;
using System.Runtime.InteropServices;
using Foundation;
using ObjCRuntime;

// An app type whose exported method throws when asked: its messages cross
// the host's dynamic method engine, which keeps each message's answer after
// the first.
[Register ("ExceptionThrowingTarget")]
class ThrowingTarget : NSObject {
	internal static Exception Pending;

	public ThrowingTarget ()
	{
	}

	protected ThrowingTarget (IntPtr handle) : base (handle)
	{
	}

	[Export ("valueOrThrow:")]
	public int ValueOrThrow (int fail)
	{
		if (fail != 0)
			ExceptionApp.ThrowManaged (Pending);
		return 7;
	}
}

static class ExceptionApp {
	[UnmanagedFunctionPointer (CallingConvention.Cdecl)]
	delegate void Callback ();

	[DllImport ("__Internal")]
	static extern void exceptiontest_call (Callback callback);

	[DllImport ("__Internal")]
	static extern IntPtr exceptiontest_last_raised ();

	[DllImport ("__Internal")]
	[return: MarshalAs (UnmanagedType.I1)]
	static extern bool exceptiontest_inject (string fault);

	[DllImport ("__Internal")]
	static extern void brevane_throw_product_exception (int code, string message);

	[DllImport ("__Internal")]
	static extern void brevane_process_managed_exception (IntPtr exception);

	[DllImport ("__Internal")]
	static extern void brevane_process_managed_exception_gchandle (uint handle);

	static readonly Dictionary<string, string> options = new Dictionary<string, string> ();

	static int Main (string [] args)
	{
		if (args.Length == 0) {
			Console.WriteLine ("usage: ExceptionApp SCENARIO [key=value...]");
			return 2;
		}
		for (int i = 1; i < args.Length; i++) {
			int eq = args [i].IndexOf ('=');
			if (eq > 0)
				options [args [i].Substring (0, eq)] = args [i].Substring (eq + 1);
		}
		InstallEventHandlers ();
		string fault;
		if (options.TryGetValue ("inject", out fault) && !exceptiontest_inject (fault)) {
			Console.WriteLine ("unknown fault {0}", fault);
			return 2;
		}

		switch (args [0]) {
		case "managed-through-native":
			ManagedThroughNative ();
			break;
		case "managed-converted":
			ManagedConverted ();
			break;
		case "managed-through-message":
			ManagedThroughMessage ();
			break;
		case "managed-through-generated":
			ManagedThroughGenerated ();
			break;
		case "objc-through-managed":
			ObjCThroughManaged ();
			break;
		case "objc-typed-wrapper":
			ObjCThroughTypedWrapper ();
			break;
		case "objc-on-threads":
			ObjCOnThreads ();
			break;
		case "objc-round-trip":
			ObjCRoundTrip ();
			break;
		case "unhandled-nested":
			UnhandledNested ();
			break;
		case "product":
			Product ();
			break;
		default:
			Console.WriteLine ("unknown scenario {0}", args [0]);
			return 2;
		}
		Console.WriteLine ("done");
		return 0;
	}

	static void InstallEventHandlers ()
	{
		string managedSetting, objcSetting;
		if (options.TryGetValue ("managed-event", out managedSetting)) {
			Runtime.MarshalManagedException += (sender, e) => {
				Console.WriteLine ("managed event mode={0} exception={1}", e.ExceptionMode, e.Exception.GetType ().FullName);
				if (managedSetting == "throw")
					throw new ApplicationException ("managed event failure");
				if (managedSetting != "report")
					e.ExceptionMode = (MarshalManagedExceptionMode) int.Parse (managedSetting);
			};
		}
		if (options.TryGetValue ("objc-event", out objcSetting)) {
			Runtime.MarshalObjectiveCException += (sender, e) => {
				Console.WriteLine ("objc event mode={0} same-native={1}", e.ExceptionMode, e.NSException == exceptiontest_last_raised ());
				if (objcSetting == "throw")
					throw new ApplicationException ("objc event failure");
				if (objcSetting != "report")
					e.ExceptionMode = (MarshalObjectiveCExceptionMode) int.Parse (objcSetting);
			};
		}
	}

	[MethodImpl (MethodImplOptions.NoInlining)]
	internal static void ThrowManaged (Exception exception)
	{
		throw exception;
	}

	// The dynamic wrappers by name, so that they are the ones sending even
	// where the mode leaves the binding's sends to the plain objc_msgSend.
	[DllImport ("__Internal", EntryPoint = "brevane_dyn_objc_msgSend")]
	static extern void dyn_raise (IntPtr receiver, IntPtr selector, IntPtr reason);
	[DllImport ("__Internal", EntryPoint = "brevane_dyn_objc_msgSend")]
	static extern void dyn_raise_stack (IntPtr receiver, IntPtr selector, IntPtr reason, long a, long b, long c, long d, long e);
	[DllImport ("__Internal", EntryPoint = "brevane_dyn_objc_msgSend_stret")]
	static extern void dyn_raise_stret (out ExceptionResult result, IntPtr receiver, IntPtr selector, IntPtr reason, long a, long b, long c);

	[StructLayout (LayoutKind.Sequential)]
	struct ExceptionResult {
		public double A, B, C, D;
	}

	// send= says how: "registers" (the dynamic wrapper, every argument in a
	// register), "stack" (the wrapper, arguments on the stack too), "stret"
	// (its _stret form, a result through memory whose hidden pointer puts
	// the last argument on the stack), else
	// through the binding.
	static void Raise (string reason, string selector = "raise:")
	{
		IntPtr utf8 = Marshal.StringToHGlobalAnsi (reason);
		IntPtr thrower = Class.GetHandle ("ExceptionThrower");
		string send;
		options.TryGetValue ("send", out send);
		try {
			switch (send) {
			case "registers":
				dyn_raise (thrower, Selector.GetHandle (selector), utf8);
				break;
			case "stack":
				dyn_raise_stack (thrower, Selector.GetHandle ("raise:a:b:c:d:e:"), utf8, 1, 2, 3, 4, 5);
				break;
			case "stret":
				ExceptionResult result;
				dyn_raise_stret (out result, thrower, Selector.GetHandle ("raiseWithResult:a:b:c:"), utf8, 1, 2, 3);
				break;
			default:
				Messaging.void_objc_msgSend_IntPtr (thrower, Selector.GetHandle (selector), utf8);
				break;
			}
		} finally {
			Marshal.FreeHGlobal (utf8);
		}
		Console.WriteLine ("raise returned");
	}

	// +[ExceptionThrower invokeAndCatch:] with a handle to `callback`.
	static void InvokeAndCatch (Callback callback)
	{
		var handle = GCHandle.Alloc (callback);
		try {
			Messaging.void_objc_msgSend_IntPtr (Class.GetHandle ("ExceptionThrower"), Selector.GetHandle ("invokeAndCatch:"), GCHandle.ToIntPtr (handle));
		} finally {
			handle.Free ();
		}
		Console.WriteLine ("invoke returned");
	}

	static void ReportManaged (Exception caught, Exception original)
	{
		Console.WriteLine ("managed caught {0}: {1}", caught.GetType ().FullName, caught.Message);
		Console.WriteLine ("same={0}", ReferenceEquals (caught, original));
		Console.WriteLine ("trace has thrower={0}", (caught.StackTrace ?? "").Contains ("ExceptionApp.ThrowManaged"));
	}

	static void ReportObjC (Exception caught)
	{
		var objc = caught as ObjCException;
		if (objc == null) {
			Console.WriteLine ("managed caught {0}: {1}", caught.GetType ().FullName, caught.Message);
			return;
		}
		Console.WriteLine ("managed caught {0} name={1} reason={2}", caught.GetType ().FullName, objc.Name, objc.Reason);
		Console.WriteLine ("same-native={0}", objc.NSException == exceptiontest_last_raised ());
	}

	// A managed exception leaves managed code through a function pointer
	// called by native code; the managed caller beyond the native frame
	// catches what arrives.
	static void ManagedThroughNative ()
	{
		var original = new InvalidOperationException ("managed through native");
		try {
			exceptiontest_call (() => ThrowManaged (original));
			Console.WriteLine ("no exception");
		} catch (Exception e) {
			ReportManaged (e, original);
		}
	}

	// A managed exception leaves an exported method that a native message
	// ran; the message before it, to the same method, went through.
	static void ManagedThroughMessage ()
	{
		var target = new ThrowingTarget ();
		var original = new InvalidOperationException ("managed through native");
		ThrowingTarget.Pending = original;
		IntPtr selector = Selector.GetHandle ("valueOrThrow:");
		Console.WriteLine ("first={0}", Messaging.int_objc_msgSend_int (target.Handle, selector, 0));
		try {
			Messaging.int_objc_msgSend_int (target.Handle, selector, 1);
			Console.WriteLine ("no exception");
		} catch (Exception e) {
			ReportManaged (e, original);
		}
		Console.WriteLine ("after={0}", Messaging.int_objc_msgSend_int (target.Handle, selector, 0));
	}

	// The same through a generated class, whose methods run through the
	// catching shims the registrar made (none built at run time).
	static void ManagedThroughGenerated ()
	{
		var probe = new MarshalProbe ();
		var original = new InvalidOperationException ("managed through native");
		MarshalProbe.Thrower = () => ThrowManaged (original);
		IntPtr selector = Selector.GetHandle ("valueOrThrow:");
		Console.WriteLine ("first={0}", Messaging.int_objc_msgSend_int (probe.Handle, selector, 0));
		var shims = (System.Collections.IList) typeof (Runtime).GetField ("invoke_shims", BindingFlags.Static | BindingFlags.NonPublic).GetValue (null);
		bool run_time = false;
		lock (shims) {
			foreach (MethodInfo shim in shims)
				run_time |= shim.Name == "invoke_shim_ObjCRuntime.MarshalProbe::ValueOrThrow";
		}
		Console.WriteLine ("run-time shim={0}", run_time);
		try {
			Messaging.int_objc_msgSend_int (probe.Handle, selector, 1);
			Console.WriteLine ("no exception");
		} catch (Exception e) {
			ReportManaged (e, original);
		}
		Console.WriteLine ("after={0}", Messaging.int_objc_msgSend_int (probe.Handle, selector, 0));
		GC.KeepAlive (probe);
	}

	// A managed exception reaches the host from a method the native side
	// invoked; what the native caller catches goes on to the managed caller.
	static void ManagedConverted ()
	{
		var original = new InvalidOperationException ("managed converted");
		try {
			InvokeAndCatch (() => ThrowManaged (original));
			Console.WriteLine ("no exception");
		} catch (Exception e) {
			ReportManaged (e, original);
		}
	}

	// An NSException raised by a message managed code sends.
	static void ObjCThroughManaged ()
	{
		try {
			Raise ("objc through managed");
			Console.WriteLine ("no exception");
		} catch (Exception e) {
			ReportObjC (e);
		}
	}

	// Several threads raise through the same native method at once; every
	// raise reaches its own managed catch.
	static void ObjCOnThreads ()
	{
		const int threads = 4, raises = 250;
		int caught = 0;
		var workers = new System.Threading.Thread [threads];
		for (int t = 0; t < threads; t++) {
			workers [t] = new System.Threading.Thread (() => {
				for (int i = 0; i < raises; i++) {
					try {
						Raise ("objc on threads");
					} catch (Exception) {
						System.Threading.Interlocked.Increment (ref caught);
					}
				}
			});
			workers [t].Start ();
		}
		foreach (var worker in workers)
			worker.Join ();
		Console.WriteLine ("caught {0}", caught);
	}

	// The same, handled the way the typed message-send wrappers handle it.
	static void ObjCThroughTypedWrapper ()
	{
		try {
			Raise ("objc through managed", "raiseAsTypedWrapper:");
			Console.WriteLine ("no exception");
		} catch (Exception e) {
			ReportObjC (e);
		}
	}

	// An NSException raised natively passes through managed code back into
	// native frames, and then into managed code again.
	static void ObjCRoundTrip ()
	{
		try {
			InvokeAndCatch (() => Raise ("objc round trip"));
			Console.WriteLine ("no exception");
		} catch (Exception e) {
			ReportObjC (e);
		}
	}

	// Nobody catches an exception with 15 nested inner exceptions.
	static void UnhandledNested ()
	{
		Exception inner = new Exception ("level 15");
		for (int level = 14; level > 0; level--)
			inner = new Exception ("level " + level, inner);
		ThrowManaged (new ApplicationException ("level 0", inner));
	}

	static void Product ()
	{
		brevane_process_managed_exception (IntPtr.Zero);
		brevane_process_managed_exception_gchandle (0);
		Console.WriteLine ("no-ops returned");
		try {
			brevane_throw_product_exception (8001, "product failure");
			Console.WriteLine ("no exception");
		} catch (ProductException e) {
			Console.WriteLine ("managed caught {0} code={1}: {2}", e.GetType ().FullName, e.Code, e.Message);
		}
	}
}
