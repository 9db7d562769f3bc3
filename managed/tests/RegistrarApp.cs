// Prints what the runtime decodes from the registration map the launcher
// registered, one fact per line, for the registrar tests to compare: the
// map's counts, the managed type of native classes and objects, the native
// class of managed types, protocol wrappers, methods by TokenId and managed
// type names through the host's entry functions.
using System;
using System.Reflection;
using System.Runtime.InteropServices;
using Foundation;
using ObjCRuntime;

static class RegistrarApp {
	const uint NoToken = 0xFFFFFFFF;

	static readonly Assembly binding = typeof (NSObject).Assembly;

	[DllImport ("__Internal")]
	static extern uint brevane_find_protocol_wrapper_type (uint protocol_type);

	[DllImport ("__Internal")]
	static extern IntPtr brevane_get_method_from_token (uint token, ref uint exception_gchandle);

	[DllImport ("__Internal")]
	static extern IntPtr brevane_lookup_managed_type_name (IntPtr cls, ref uint exception_gchandle);

	[DllImport ("__Internal")]
	static extern void mono_free (IntPtr ptr);

	[DllImport ("__Internal")]
	static extern IntPtr class_getName (IntPtr cls);

	static int Main ()
	{
		Console.WriteLine ("map usable={0} assemblies={1} classes={2} nested={3} tokens={4} skipped={5} protocols={6}",
			RegistrationMapDiagnostics.IsUsable ? 1 : 0,
			RegistrationMapDiagnostics.AssemblyCount,
			RegistrationMapDiagnostics.ClassMapCount,
			RegistrationMapDiagnostics.NestedTypeCount,
			RegistrationMapDiagnostics.TokenReferenceCount,
			RegistrationMapDiagnostics.SkippedTypeCount,
			RegistrationMapDiagnostics.ProtocolWrapperCount);

		// Native class -> managed type, walking superclasses.
		foreach (var name in new [] { "NSObject", "NSMutableString", "NSDecimalNumber", "NSKeyedArchiver", "BrevaneGCSupport", "NSProxy" })
			Console.WriteLine ("class {0}={1}", name, Name (RegistrationMapDiagnostics.FindType (Class.GetHandle (name))));

		// Peers of native objects of private subclasses get the nearest public type.
		Console.WriteLine ("instance mutable-string={0}", Runtime.GetNSObject (NSMutableString.Create ().Handle).GetType ().FullName);
		Console.WriteLine ("instance main-bundle={0}", NSBundle.MainBundle.GetType ().FullName);
		Console.WriteLine ("instance current-thread={0}", NSThread.Current.GetType ().FullName);

		// Managed type -> native class: system classes, types served by another
		// type's row, and classes that generated code would define.
		Native ("NSMutableArray", typeof (NSMutableArray));
		Native ("NSUuid", typeof (NSUuid));
		Native ("NSArray<NSString>", typeof (NSArray<NSString>));
		Native ("NSDictionary<NSString,NSNumber>", typeof (NSDictionary<NSString, NSNumber>));
		Native ("NSObjectObserver", binding.GetType ("Foundation.NSObjectObserver", true));
		Native ("NSCache._NSCacheDelegate", binding.GetType ("Foundation.NSCache+_NSCacheDelegate", true));

		// Protocol wrappers through the host's lookup, by TokenId.
		foreach (var type in new [] { typeof (INSCopying), typeof (INSSecureCoding), typeof (INSCacheDelegate), typeof (NSString) }) {
			uint protocol = RegistrationMapDiagnostics.GetTokenId (type);
			uint wrapper = brevane_find_protocol_wrapper_type (protocol);
			Console.WriteLine ("protocol {0}={1}", type.Name,
				wrapper == NoToken ? "none" : Name ((Type) RegistrationMapDiagnostics.ResolveTokenId (wrapper)));
		}
		Console.WriteLine ("protocol-wrapper INSCoding={0}", Name (RegistrationMapDiagnostics.FindProtocolWrapperType (typeof (INSCoding))));

		// Methods by TokenId, through the host's entry for the managed callback.
		Method ("ObserveValue", RegistrationMapDiagnostics.GetTokenId (binding.GetType ("Foundation.NSObjectObserver", true).GetMethod ("ObserveValue")));
		Method ("EntryPointWithName", RegistrationMapDiagnostics.GetTokenId (binding.GetType ("Foundation.NSThread+NamedThreadEntry", true).GetMethod ("EntryPointWithName")));
		Method ("type", RegistrationMapDiagnostics.GetTokenId (typeof (NSString)));
		Method ("even", 2);
		Method ("out-of-range", 0x7FFFFFFF);

		// Managed type names of native classes, through the host's entry.
		foreach (var name in new [] { "NSMutableString", "BrevaneGCSupport", "NSProxy" })
			Console.WriteLine ("managed-name {0}={1}", name, ManagedTypeName (Class.GetHandle (name)));
		return 0;
	}

	static void Native (string label, Type type)
	{
		IntPtr cls = RegistrationMapDiagnostics.FindClass (type);
		Console.WriteLine ("native {0}={1}", label, cls == IntPtr.Zero ? "(not available)" : Marshal.PtrToStringAnsi (class_getName (cls)));
	}

	static void Method (string label, uint token)
	{
		uint exception = 0;
		IntPtr method = brevane_get_method_from_token (token, ref exception);
		if (exception != 0) {
			Console.WriteLine ("method {0}=exception {1}", label, TakeException (exception).GetType ().FullName);
			return;
		}
		var info = (MethodBase) ObjectFromHandle (method);
		Console.WriteLine ("method {0}={1}.{2}", label, info.DeclaringType.FullName, info.Name);
	}

	static string ManagedTypeName (IntPtr cls)
	{
		uint exception = 0;
		IntPtr name = brevane_lookup_managed_type_name (cls, ref exception);
		if (exception != 0)
			return "exception " + TakeException (exception).GetType ().FullName;
		string result = Marshal.PtrToStringAnsi (name);
		mono_free (name);
		return result;
	}

	static Exception TakeException (uint handle)
	{
		GCHandle h = GCHandle.FromIntPtr ((IntPtr) (long) handle);
		var exception = (Exception) h.Target;
		h.Free ();
		return exception;
	}

	static string Name (Type type)
	{
		return type == null ? "(null)" : type.FullName;
	}

	// Managed objects cross the host's entries as raw object pointers.
	[StructLayout (LayoutKind.Explicit)]
	struct ObjectPointer {
		[FieldOffset (0)] public object Object;
		[FieldOffset (0)] public IntPtr Pointer;
	}

	static object ObjectFromHandle (IntPtr pointer)
	{
		var p = default (ObjectPointer);
		p.Pointer = pointer;
		return p.Object;
	}
}
