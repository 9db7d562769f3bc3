// Native messages to the binding's generated classes, through a launcher
// that links native callers (bridge_caller.mm) beside the generated code.
// Prints one "CASE=RESULT" line per check; the native callers print theirs
// as "native CASE=RESULT".
using System;
using System.Reflection;
using System.Runtime.InteropServices;
using CoreImage;
using Foundation;
using ObjCRuntime;

// An app subclass of a generated root that adopts one more protocol than
// its native class chain declares.
class AppInvert : CIColorInvert, INSMutableCopying {
	public AppInvert () { }
	protected AppInvert (IntPtr handle) : base (handle) { }
}

// An app subclass of a protocol model, overriding its method without an
// [Export] of its own.
class AppCacheDelegate : NSCacheDelegate {
	public static int Constructed;
	public static string Evicted;

	public AppCacheDelegate () { Constructed++; }
	protected AppCacheDelegate (IntPtr handle) : base (handle) { }

	public override void WillEvictObject (NSCache cache, NSObject obj)
	{
		Evicted = cache.GetType ().Name + " " + (obj != null);
	}
}

static class BridgeClassesApp {
	static readonly Assembly binding = typeof (NSObject).Assembly;

	[DllImport ("__Internal")] static extern void bridge_caller_run_probe (IntPtr probe);
	[DllImport ("__Internal")] static extern IntPtr bridge_caller_new (string class_name);
	[DllImport ("__Internal")] static extern int bridge_caller_retain_count (IntPtr obj);
	[DllImport ("__Internal")] static extern void bridge_caller_release (IntPtr obj);
	[DllImport ("__Internal")] static extern bool bridge_caller_conforms (IntPtr obj, string protocol);
	[DllImport ("__Internal")] static extern void bridge_caller_drain (IntPtr obj);
	[DllImport ("__Internal")] static extern void bridge_caller_apply (IntPtr dispatcher);
	[DllImport ("__Internal")] static extern void bridge_caller_observe (IntPtr observer, IntPtr obj);
	[DllImport ("__Internal")] static extern void bridge_caller_evict (IntPtr del, IntPtr cache, IntPtr obj);
	[DllImport ("__Internal")] static extern IntPtr bridge_caller_fail (IntPtr probe);
	[DllImport ("__Internal")] static extern void bridge_caller_filters ();
	[DllImport ("__Internal")] static extern void bridge_caller_fail_converted (IntPtr probe);
	[DllImport ("__Internal")] static extern int bridge_caller_mistyped_array (IntPtr probe);
	[DllImport ("__Internal")] static extern void bridge_caller_from_thread (IntPtr probe);
	[DllImport ("__Internal")] static extern void bridge_caller_first_call_storm (IntPtr probe);
	[DllImport ("__Internal")] static extern int bridge_caller_retain_release (IntPtr obj);
	[DllImport ("__Internal")] static extern IntPtr bridge_caller_alloc (string class_name);
	[DllImport ("__Internal")] static extern IntPtr bridge_caller_init (IntPtr obj);
	[DllImport ("__Internal")] static extern void bridge_caller_watch (IntPtr obj);
	[DllImport ("__Internal")] static extern IntPtr bridge_caller_unarchiver (string name);
	[DllImport ("__Internal")] static extern IntPtr bridge_caller_decode (string class_name, IntPtr coder);
	[DllImport ("__Internal")] static extern uint brevane_get_gchandle_with_flags (IntPtr obj);
	[DllImport ("__Internal")] static extern int brevane_prebuilt_shims_resolved ();

	static void Line (string name, object value)
	{
		Console.WriteLine ("{0}={1}", name, value ?? "(null)");
	}

	static object GCHandleTarget (uint word)
	{
		uint handle = word & 0x3FFFFFFF;
		if (handle == 0)
			return null;
		try {
			return GCHandle.FromIntPtr ((IntPtr) (long) handle).Target;
		} catch (InvalidOperationException) {
			return null; // freed
		}
	}

	static bool IsPaired (IntPtr handle)
	{
		MethodInfo method = typeof (Runtime).GetMethod ("IsPaired", BindingFlags.Static | BindingFlags.NonPublic);
		return (bool) method.Invoke (null, new object [] { handle });
	}

	// The binding's methods that got a shim built at run time (the dynamic
	// engine's), by the name the binding gives each.
	static string RunTimeShimsOfBindingMethods ()
	{
		var shims = (System.Collections.IList) typeof (Runtime).GetField ("invoke_shims", BindingFlags.Static | BindingFlags.NonPublic).GetValue (null);
		var names = new System.Collections.Generic.List<string> ();
		lock (shims) {
			foreach (MethodInfo shim in shims) {
				string method = shim.Name.Substring ("invoke_shim_".Length);
				if (binding.GetType (method.Substring (0, method.IndexOf ("::", StringComparison.Ordinal))) != null)
					names.Add (method);
			}
		}
		names.Sort (StringComparer.Ordinal);
		return names.Count == 0 ? "none" : string.Join (" ", names);
	}

	static int Main ()
	{
		foreach (var name in new [] { "__NSObject_Disposer", "__BrevaneActionDispatcher", "__BrevaneObjectObserver", "Foundation_NSCache__NSCacheDelegate" })
			Line ("class " + name, Class.GetHandle (name) != IntPtr.Zero ? "exists" : "missing");

		// Construction started in managed code: the generated init finds the
		// peer and runs only the native initializer.
		MarshalProbe.Constructed = 0;
		var probe = new MarshalProbe ();
		uint word = brevane_get_gchandle_with_flags (probe.Handle);
		Line ("managed-new constructed", MarshalProbe.Constructed);
		Line ("managed-new peer-is-self", Runtime.GetNSObject (probe.Handle) == probe);
		Line ("managed-new word-names-self", GCHandleTarget (word) == probe);
		Line ("managed-new has-managed-ref", (word & 0x80000000) != 0);

		// Construction started in native code: the generated init makes the one peer.
		MarshalProbe.Constructed = 0;
		IntPtr native_probe = bridge_caller_new ("__BrevaneMarshalProbe");
		Line ("native-new constructed", MarshalProbe.Constructed);
		NSObject peer = Runtime.GetNSObject (native_probe);
		Line ("native-new peer", peer.GetType ().FullName);
		Line ("native-new peer-again", Runtime.GetNSObject (native_probe) == peer);
		Line ("native-new word-names-peer", GCHandleTarget (brevane_get_gchandle_with_flags (native_probe)) == peer);
		Line ("native-new retain-count", bridge_caller_retain_count (native_probe));
		Line ("native-new has-managed-ref", (brevane_get_gchandle_with_flags (native_probe) & 0x80000000) != 0);
		PropertyInfo flags = typeof (NSObject).GetProperty ("Flags", BindingFlags.Instance | BindingFlags.NonPublic);
		Line ("native-new flags", Convert.ToInt32 (flags.GetValue (peer)));
		Line ("native-new constructed-after-lookups", MarshalProbe.Constructed);

		// A constructor that raises: the peer is paired all the same, and the
		// exception reaches this managed caller.
		IntPtr half_made = bridge_caller_alloc ("__BrevaneMarshalProbe");
		MarshalProbe.FailNextConstruction = true;
		try {
			bridge_caller_init (half_made);
			Line ("failing-ctor", "returned");
		} catch (InvalidOperationException e) {
			Line ("failing-ctor caught", e.Message);
		}
		uint half_word = brevane_get_gchandle_with_flags (half_made);
		Line ("failing-ctor paired", GCHandleTarget (half_word) is MarshalProbe && (half_word & 0x80000000) != 0);

		// A protocol model: not a user type, paired by the managed table.
		IntPtr native_model = bridge_caller_new ("NSCacheDelegate");
		Line ("model peer", Runtime.GetNSObject (native_model).GetType ().FullName);
		Line ("model word", brevane_get_gchandle_with_flags (native_model));
		var managed_model = new NSCacheDelegate ();
		Line ("model managed-new peer-is-self", Runtime.GetNSObject (managed_model.Handle) == managed_model);

		// Every conversion, from native code.
		MarshalProbe.Calls = 0;
		bridge_caller_run_probe (probe.Handle);
		Line ("probe calls", MarshalProbe.Calls);
		bridge_caller_from_thread (probe.Handle);
		bridge_caller_first_call_storm (probe.Handle);

		// A managed exception in a generated method reaches this managed caller.
		try {
			bridge_caller_fail (probe.Handle);
			Line ("fail", "returned");
		} catch (InvalidOperationException e) {
			Line ("fail caught", e.GetType ().Name + " " + e.Message);
		}

		int calls_before = MarshalProbe.Calls;
		try {
			Line ("mistyped returned", bridge_caller_mistyped_array (probe.Handle));
		} catch (Exception e) {
			Line ("mistyped caught", e.Message);
		}
		Line ("mistyped ran-managed", MarshalProbe.Calls != calls_before);

		// The app's handler picks the mode for each exception: converted, it
		// reaches the native caller as an NSException.
		MarshalManagedExceptionHandler convert = (sender, args) => args.ExceptionMode = MarshalManagedExceptionMode.ConvertToObjectiveCException;
		Runtime.MarshalManagedException += convert;
		bridge_caller_fail_converted (probe.Handle);
		Runtime.MarshalManagedException -= convert;

		// conformsToProtocol: answers from the native chain, then the managed type.
		Line ("conforms probe NSObject", bridge_caller_conforms (probe.Handle, "NSObject"));
		Line ("conforms probe NSCoding", bridge_caller_conforms (probe.Handle, "NSCoding"));
		var app_invert = new AppInvert ();
		Line ("conforms app-invert NSCoding", bridge_caller_conforms (app_invert.Handle, "NSCoding"));
		Line ("conforms app-invert NSMutableCopying", bridge_caller_conforms (app_invert.Handle, "NSMutableCopying"));
		Line ("conforms app-invert NSCacheDelegate", bridge_caller_conforms (app_invert.Handle, "NSCacheDelegate"));
		// The app class inherits the root's word and reference counting.
		Line ("app-invert word-names-self", GCHandleTarget (brevane_get_gchandle_with_flags (app_invert.Handle)) == app_invert);
		Line ("app-invert retain-release", bridge_caller_retain_release (app_invert.Handle));

		// Filters over the CIFilter stand-in, both sides.
		bridge_caller_filters ();
		var noir = new CIPhotoEffectNoir ();
		Line ("noir name", noir.Name);
		Line ("noir is-filter", noir is CIFilter);

		// Initialised from an archive in managed code: initWithCoder: reaches
		// the native initializer of the first system class with the coder.
		using (var coder = new NSCoder (bridge_caller_unarchiver ("archived"), true)) {
			var decoded_invert = new CIColorInvert (coder);
			Line ("managed-decoded invert name", decoded_invert.Name);
			Line ("managed-decoded invert peer-is-self", Runtime.GetNSObject (decoded_invert.Handle) == decoded_invert);
			var decoded_noir = new CIPhotoEffectNoir (coder);
			Line ("managed-decoded noir name", decoded_noir.Name);
			Line ("managed-decoded noir peer-is-self", Runtime.GetNSObject (decoded_noir.Handle) == decoded_noir);
			var decoded_model = new NSCoding (coder);
			Line ("managed-decoded model peer-is-self", Runtime.GetNSObject (decoded_model.Handle) == decoded_model);

			// The same from native code: the generated initWithCoder: makes the peer.
			IntPtr native_noir = bridge_caller_decode ("CoreImage_CIPhotoEffectNoir", coder.Handle);
			Line ("native-decoded noir name", ((CIPhotoEffectNoir) Runtime.GetNSObject (native_noir)).Name);
			bridge_caller_release (native_noir);
			IntPtr native_coding = bridge_caller_decode ("NSCoding", coder.Handle);
			Line ("native-decoded model peer", Runtime.GetNSObject (native_coding).GetType ().FullName);
			bridge_caller_release (native_coding);
		}

		// The four named classes at work.
		NSMutableString victim = NSMutableString.Create ();
		bridge_caller_drain (victim.Handle);
		Line ("drain disposed", victim.Handle == IntPtr.Zero);

		bool ran = false;
		var dispatcher = (NSObject) Activator.CreateInstance (binding.GetType ("Foundation.NSActionDispatcher", true),
			BindingFlags.Instance | BindingFlags.Public | BindingFlags.NonPublic, null, new object [] { (Action) (() => ran = true) }, null);
		bridge_caller_apply (dispatcher.Handle);
		Line ("dispatcher ran", ran);

		string observed = null;
		var observer = (NSObject) Activator.CreateInstance (binding.GetType ("Foundation.NSObjectObserver", true),
			BindingFlags.Instance | BindingFlags.Public | BindingFlags.NonPublic, null,
			new object [] { (Action<string, NSObject>) ((path, obj) => observed = path + " " + (obj == probe)) }, null);
		bridge_caller_observe (observer.Handle, probe.Handle);
		Line ("observer saw", observed);

		Type cache_delegate = binding.GetType ("Foundation.NSCache+_NSCacheDelegate", true);
		string evicted = null;
		cache_delegate.GetField ("Evicting", BindingFlags.Static | BindingFlags.NonPublic).SetValue (null,
			(Action<NSCache, NSObject>) ((c, o) => evicted = c.GetType ().Name + " " + (o == probe)));
		IntPtr native_delegate = bridge_caller_new ("Foundation_NSCache__NSCacheDelegate");
		var cache = new NSCache ();
		bridge_caller_evict (native_delegate, cache.Handle, probe.Handle);
		Line ("cache-delegate peer", Runtime.GetNSObject (native_delegate).GetType ().FullName);
		Line ("cache-delegate evicted", evicted);

		// An app subclass of a model, constructed from either side.
		var app_delegate = new AppCacheDelegate ();
		Line ("app-delegate managed-new constructed", AppCacheDelegate.Constructed);
		Line ("app-delegate managed-new peer-is-self", Runtime.GetNSObject (app_delegate.Handle) == app_delegate);
		AppCacheDelegate.Constructed = 0;
		IntPtr native_app_delegate = bridge_caller_new ("AppCacheDelegate");
		Line ("app-delegate native-new constructed", AppCacheDelegate.Constructed);
		Line ("app-delegate native-new peer", Runtime.GetNSObject (native_app_delegate).GetType ().Name);
		bridge_caller_evict (native_app_delegate, cache.Handle, probe.Handle);
		Line ("app-delegate evicted", AppCacheDelegate.Evicted);

		// Dealloc of a generated object notifies the managed side, which forgets
		// the pairing, and frees the peer's handle.
		IntPtr doomed = bridge_caller_new ("__BrevaneMarshalProbe");
		NSObject doomed_peer = Runtime.GetNSObject (doomed);
		bridge_caller_watch (doomed);
		bridge_caller_release (doomed); // the caller's reference; the peer's remains
		Line ("dealloc paired-before", IsPaired (doomed));
		Line ("dealloc weak-after-native-release", (brevane_get_gchandle_with_flags (doomed) & 0x40000000) != 0);
		doomed_peer.Dispose (); // the last reference: the object is deallocated
		Line ("dealloc paired-after", IsPaired (doomed));
		Line ("dealloc peer-handle", doomed_peer.Handle == IntPtr.Zero ? "zero" : "set");

		// Every generated method above ran through the shim the registrar
		// made for it; the app's own classes got theirs at run time.
		Line ("prebuilt shims resolved", brevane_prebuilt_shims_resolved () > 0);
		Line ("run-time shims of binding methods", RunTimeShimsOfBindingMethods ());

		GC.KeepAlive (managed_model);
		GC.KeepAlive (app_invert);
		return 0;
	}
}
