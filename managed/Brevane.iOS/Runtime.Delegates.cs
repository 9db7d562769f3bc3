// The table of managed callbacks the host calls into, one slot per entry, in
// the host's order. Each slot is a delegate kept alive here for the life of
// the process, so its function pointer stays valid.
//
// Conventions of every slot:
// - `exception_gchandle` points to a 32-bit GC handle the host set to 0. A
//   slot catches every exception it meets and stores a strong handle to it
//   there; it writes nothing when all went well. No exception may leave a slot.
// - Managed and reflection objects arrive and leave as raw Mono object
//   pointers (see ObjectWrapper).
// - A bool argument arrives as one byte, 0 or 1; a bool result is 0 or 1.
// - Returned strings are allocated with Mono's allocator; the host frees them.
using System;
using System.Reflection;
using System.Runtime.ExceptionServices;
using System.Runtime.InteropServices;

namespace ObjCRuntime {

	// 0: managed object, native object
	[UnmanagedFunctionPointer (CallingConvention.Cdecl)]
	unsafe delegate void RegisterNSObjectCallback (IntPtr managed_object, IntPtr native_object, uint* exception_gchandle);

	// 1: reflection assembly
	[UnmanagedFunctionPointer (CallingConvention.Cdecl)]
	unsafe delegate void RegisterAssemblyCallback (IntPtr assembly, uint* exception_gchandle);

	// 2: native exception; no exception out
	[UnmanagedFunctionPointer (CallingConvention.Cdecl)]
	delegate void ThrowNSExceptionCallback (IntPtr ns_exception);

	// 3: GC handle of a managed exception
	[UnmanagedFunctionPointer (CallingConvention.Cdecl)]
	unsafe delegate void RethrowManagedExceptionCallback (uint managed_exception, uint* exception_gchandle);

	// 4: native exception -> GC handle of a managed exception wrapping it
	[UnmanagedFunctionPointer (CallingConvention.Cdecl)]
	unsafe delegate uint CreateNSExceptionCallback (IntPtr ns_exception, uint* exception_gchandle);

	// 5: GC handle of a managed exception -> the native exception it wraps
	[UnmanagedFunctionPointer (CallingConvention.Cdecl)]
	unsafe delegate IntPtr UnwrapNSExceptionCallback (uint managed_exception, uint* exception_gchandle);

	// 6: reflection method, parameter index -> managed object
	[UnmanagedFunctionPointer (CallingConvention.Cdecl)]
	unsafe delegate IntPtr GetBlockWrapperCreatorCallback (IntPtr method, int parameter, uint* exception_gchandle);

	// 7: block wrapper creator, native block -> managed delegate
	[UnmanagedFunctionPointer (CallingConvention.Cdecl)]
	unsafe delegate IntPtr CreateBlockProxyCallback (IntPtr creator, IntPtr block, uint* exception_gchandle);

	// 8: reflection method, managed delegate, caller's value -> native block
	[UnmanagedFunctionPointer (CallingConvention.Cdecl)]
	unsafe delegate IntPtr CreateDelegateProxyCallback (IntPtr method, IntPtr @delegate, IntPtr context, uint* exception_gchandle);

	// 9: reflection assembly
	[UnmanagedFunctionPointer (CallingConvention.Cdecl)]
	unsafe delegate void RegisterEntryAssemblyCallback (IntPtr assembly, uint* exception_gchandle);

	// 10: native class -> managed object
	[UnmanagedFunctionPointer (CallingConvention.Cdecl)]
	unsafe delegate IntPtr GetClassCallback (IntPtr cls, uint* exception_gchandle);

	// 11: selector -> managed object
	[UnmanagedFunctionPointer (CallingConvention.Cdecl)]
	unsafe delegate IntPtr GetSelectorCallback (IntPtr selector, uint* exception_gchandle);

	// 12: native class, selector, is static, method description to fill
	[UnmanagedFunctionPointer (CallingConvention.Cdecl)]
	unsafe delegate void GetMethodForSelectorCallback (IntPtr cls, IntPtr selector, byte is_static, IntPtr description, uint* exception_gchandle);

	// 13: two pointer-sized values -> pointer-sized; no exception out
	[UnmanagedFunctionPointer (CallingConvention.Cdecl)]
	delegate IntPtr GetNSObjectReservedCallback (IntPtr arg1, IntPtr arg2);

	// 14: native object -> bool
	[UnmanagedFunctionPointer (CallingConvention.Cdecl)]
	unsafe delegate byte HasNSObjectCallback (IntPtr native_object, uint* exception_gchandle);

	// 15: managed object -> its native handle
	[UnmanagedFunctionPointer (CallingConvention.Cdecl)]
	unsafe delegate IntPtr GetHandleForINativeObjectCallback (IntPtr managed_object, uint* exception_gchandle);

	// 16: native object, managed object
	[UnmanagedFunctionPointer (CallingConvention.Cdecl)]
	unsafe delegate void UnregisterNSObjectCallback (IntPtr native_object, IntPtr managed_object, uint* exception_gchandle);

	// 17: native object -> managed object or null
	[UnmanagedFunctionPointer (CallingConvention.Cdecl)]
	unsafe delegate IntPtr TryGetOrConstructNSObjectCallback (IntPtr native_object, uint* exception_gchandle);

	// 18: native handle, owns, reflection type -> managed object
	[UnmanagedFunctionPointer (CallingConvention.Cdecl)]
	unsafe delegate IntPtr GetINativeObjectDynamicCallback (IntPtr handle, byte owns, IntPtr type, uint* exception_gchandle);

	// 19: token reference -> reflection method
	[UnmanagedFunctionPointer (CallingConvention.Cdecl)]
	unsafe delegate IntPtr GetMethodFromTokenCallback (uint token_ref, uint* exception_gchandle);

	// 20: pointer-sized, 32-bit, pointer-sized -> pointer-sized; no exception out
	[UnmanagedFunctionPointer (CallingConvention.Cdecl)]
	delegate IntPtr GetGenericMethodFromTokenReservedCallback (IntPtr arg1, uint arg2, IntPtr arg3);

	// 21: native handle, owns, implementation type name, interface type name
	//     (UTF-8 C strings) -> managed object
	[UnmanagedFunctionPointer (CallingConvention.Cdecl)]
	unsafe delegate IntPtr GetINativeObjectStaticCallback (IntPtr handle, byte owns, IntPtr implementation_name, IntPtr interface_name, uint* exception_gchandle);

	// 22: native object, reflection type, 32-bit "created" flag out -> managed object
	[UnmanagedFunctionPointer (CallingConvention.Cdecl)]
	unsafe delegate IntPtr GetNSObjectWithTypeCallback (IntPtr native_object, IntPtr type, int* created, uint* exception_gchandle);

	// 23: managed object
	[UnmanagedFunctionPointer (CallingConvention.Cdecl)]
	unsafe delegate void DisposeCallback (IntPtr managed_object, uint* exception_gchandle);

	// 24: reflection method, parameter index -> bool
	[UnmanagedFunctionPointer (CallingConvention.Cdecl)]
	unsafe delegate byte IsParameterTransientCallback (IntPtr method, int parameter, uint* exception_gchandle);

	// 25: reflection method, parameter index -> bool
	[UnmanagedFunctionPointer (CallingConvention.Cdecl)]
	unsafe delegate byte IsParameterOutCallback (IntPtr method, int parameter, uint* exception_gchandle);

	// 26: native class, selector, is static, native object, managed object to
	//     call (out), method description to fill
	[UnmanagedFunctionPointer (CallingConvention.Cdecl)]
	unsafe delegate void GetMethodAndObjectForSelectorCallback (IntPtr cls, IntPtr selector, byte is_static, IntPtr native_object, IntPtr* managed_object, IntPtr description, uint* exception_gchandle);

	// 27: error code, message (UTF-8 C string) -> GC handle of a new managed exception
	[UnmanagedFunctionPointer (CallingConvention.Cdecl)]
	unsafe delegate uint CreateProductExceptionForErrorCallback (int code, IntPtr message, uint* exception_gchandle);

	// 28: reflection type -> full name (UTF-8, Mono-allocated)
	[UnmanagedFunctionPointer (CallingConvention.Cdecl)]
	unsafe delegate IntPtr ReflectionTypeGetFullNameCallback (IntPtr type, uint* exception_gchandle);

	// 29: native class -> managed type name (UTF-8, Mono-allocated)
	[UnmanagedFunctionPointer (CallingConvention.Cdecl)]
	unsafe delegate IntPtr LookupManagedTypeNameCallback (IntPtr cls, uint* exception_gchandle);

	// 30: GC handle of a managed exception -> MarshalManagedExceptionMode
	[UnmanagedFunctionPointer (CallingConvention.Cdecl)]
	unsafe delegate int OnMarshalManagedExceptionCallback (uint managed_exception, uint* exception_gchandle);

	// 31: native exception, caller's flag -> MarshalObjectiveCExceptionMode
	[UnmanagedFunctionPointer (CallingConvention.Cdecl)]
	unsafe delegate int OnMarshalObjectiveCExceptionCallback (IntPtr ns_exception, byte flag, uint* exception_gchandle);

	// 32: GC handle of a boxed enum value -> NSString
	[UnmanagedFunctionPointer (CallingConvention.Cdecl)]
	unsafe delegate IntPtr ConvertSmartEnumToNSStringCallback (uint value, uint* exception_gchandle);

	// 33: NSString, reflection type -> GC handle of the boxed enum value
	[UnmanagedFunctionPointer (CallingConvention.Cdecl)]
	unsafe delegate uint ConvertNSStringToSmartEnumCallback (IntPtr nsstring, IntPtr type, uint* exception_gchandle);

	public static unsafe partial class Runtime {
		const int CallbackCount = 34;

		// By slot; never collected, so the function pointers stay valid.
		static readonly Delegate [] callbacks = {
			new RegisterNSObjectCallback (RegisterNSObject),                             // 0
			new RegisterAssemblyCallback (RegisterAssembly),                             // 1
			new ThrowNSExceptionCallback (ThrowNSException),                             // 2
			new RethrowManagedExceptionCallback (RethrowManagedException),               // 3
			new CreateNSExceptionCallback (CreateNSException),                           // 4
			new UnwrapNSExceptionCallback (UnwrapNSException),                           // 5
			new GetBlockWrapperCreatorCallback (GetBlockWrapperCreator),                 // 6
			new CreateBlockProxyCallback (CreateBlockProxy),                             // 7
			new CreateDelegateProxyCallback (CreateDelegateProxy),                       // 8
			new RegisterEntryAssemblyCallback (RegisterEntryAssembly),                   // 9
			new GetClassCallback (GetClass),                                             // 10
			new GetSelectorCallback (GetSelector),                                       // 11
			new GetMethodForSelectorCallback (GetMethodForSelector),                     // 12
			new GetNSObjectReservedCallback (GetNSObjectReserved),                       // 13
			new HasNSObjectCallback (HasNSObject),                                       // 14
			new GetHandleForINativeObjectCallback (GetHandleForINativeObject),           // 15
			new UnregisterNSObjectCallback (UnregisterNSObject),                         // 16
			new TryGetOrConstructNSObjectCallback (TryGetOrConstructNSObject),           // 17
			new GetINativeObjectDynamicCallback (GetINativeObjectDynamic),               // 18
			new GetMethodFromTokenCallback (GetMethodFromToken),                         // 19
			new GetGenericMethodFromTokenReservedCallback (GetGenericMethodFromTokenReserved), // 20
			new GetINativeObjectStaticCallback (GetINativeObjectStatic),                 // 21
			new GetNSObjectWithTypeCallback (GetNSObjectWithType),                       // 22
			new DisposeCallback (DisposeObject),                                         // 23
			new IsParameterTransientCallback (IsParameterTransient),                     // 24
			new IsParameterOutCallback (IsParameterOut),                                 // 25
			new GetMethodAndObjectForSelectorCallback (GetMethodAndObjectForSelector),   // 26
			new CreateProductExceptionForErrorCallback (CreateProductExceptionForError), // 27
			new ReflectionTypeGetFullNameCallback (ReflectionTypeGetFullName),           // 28
			new LookupManagedTypeNameCallback (LookupManagedTypeName),                   // 29
			new OnMarshalManagedExceptionCallback (OnMarshalManagedException),           // 30
			new OnMarshalObjectiveCExceptionCallback (OnMarshalObjectiveCException),     // 31
			new ConvertSmartEnumToNSStringCallback (ConvertSmartEnumToNSString),         // 32
			new ConvertNSStringToSmartEnumCallback (ConvertNSStringToSmartEnum),         // 33
		};

		static void FillCallbackTable (IntPtr* table)
		{
			if (callbacks.Length != CallbackCount)
				throw new InvalidOperationException (string.Format ("The runtime has {0} managed callbacks; the host's table has {1} slots.", callbacks.Length, CallbackCount));
			for (int slot = 0; slot < CallbackCount; slot++)
				table [slot] = Marshal.GetFunctionPointerForDelegate (callbacks [slot]);
		}

		// A strong GC handle in Mono's raw 32-bit form, the form the host uses.
		internal static uint AllocGCHandle (object obj)
		{
			return (uint) (long) GCHandle.ToIntPtr (GCHandle.Alloc (obj));
		}

		internal static object GetGCHandleTarget (uint handle)
		{
			return handle == 0 ? null : GCHandle.FromIntPtr ((IntPtr) (long) handle).Target;
		}

		// Hands a caught exception to the host.
		static void SetException (uint* exception_gchandle, Exception exception)
		{
			try {
				if (exception_gchandle != null)
					*exception_gchandle = AllocGCHandle (exception);
			} catch {
				// Nothing may leave a slot; without a handle the host sees no exception.
			}
		}

		// 0
		static void RegisterNSObject (IntPtr managed_object, IntPtr native_object, uint* exception_gchandle)
		{
			try {
				RegisterNSObjectCore (managed_object, native_object);
			} catch (Exception e) {
				SetException (exception_gchandle, e);
			}
		}

		// 1
		static void RegisterAssembly (IntPtr assembly, uint* exception_gchandle)
		{
			try {
				RegisterAssembly (ToAssembly (assembly));
			} catch (Exception e) {
				SetException (exception_gchandle, e);
			}
		}

		// 2: the host's last chance for an NSException nobody caught. It has no
		// exception out on purpose: the managed exception leaves through the
		// function-pointer boundary, where the host's managed-exception
		// handling takes it.
		static void ThrowNSException (IntPtr ns_exception)
		{
			ThrowNSExceptionAsManaged (ns_exception);
		}

		// 3
		static void RethrowManagedException (uint managed_exception, uint* exception_gchandle)
		{
			try {
				var exception = GetGCHandleTarget (managed_exception) as Exception;
				if (exception == null)
					throw new ArgumentException ("The GC handle does not name a managed exception.", nameof (managed_exception));
				// The captured trace survives the host's raise, which starts a new
				// trace at the raise point; the object stays the same.
				ExceptionDispatchInfo.Capture (exception).Throw ();
			} catch (Exception e) {
				SetException (exception_gchandle, e);
			}
		}

		// 4
		static uint CreateNSException (IntPtr ns_exception, uint* exception_gchandle)
		{
			try {
				return AllocGCHandle (new ObjCException (ns_exception));
			} catch (Exception e) {
				SetException (exception_gchandle, e);
				return 0;
			}
		}

		// 5
		static IntPtr UnwrapNSException (uint managed_exception, uint* exception_gchandle)
		{
			try {
				var wrapper = GetGCHandleTarget (managed_exception) as ObjCException;
				return wrapper == null ? IntPtr.Zero : wrapper.NSException;
			} catch (Exception e) {
				SetException (exception_gchandle, e);
				return IntPtr.Zero;
			}
		}

		// 6
		static IntPtr GetBlockWrapperCreator (IntPtr method, int parameter, uint* exception_gchandle)
		{
			try {
				return GetBlockWrapperCreatorCore (method, parameter);
			} catch (Exception e) {
				SetException (exception_gchandle, e);
				return IntPtr.Zero;
			}
		}

		// 7
		static IntPtr CreateBlockProxy (IntPtr creator, IntPtr block, uint* exception_gchandle)
		{
			try {
				return CreateBlockProxyCore (creator, block);
			} catch (Exception e) {
				SetException (exception_gchandle, e);
				return IntPtr.Zero;
			}
		}

		// 8
		static IntPtr CreateDelegateProxy (IntPtr method, IntPtr @delegate, IntPtr context, uint* exception_gchandle)
		{
			try {
				return CreateDelegateProxyCore (method, @delegate, context);
			} catch (Exception e) {
				SetException (exception_gchandle, e);
				return IntPtr.Zero;
			}
		}

		// 9
		static void RegisterEntryAssembly (IntPtr assembly, uint* exception_gchandle)
		{
			try {
				RegisterEntryAssembly (ToAssembly (assembly));
			} catch (Exception e) {
				SetException (exception_gchandle, e);
			}
		}

		// 10
		static IntPtr GetClass (IntPtr cls, uint* exception_gchandle)
		{
			try {
				return GetClassCore (cls);
			} catch (Exception e) {
				SetException (exception_gchandle, e);
				return IntPtr.Zero;
			}
		}

		// 11
		static IntPtr GetSelector (IntPtr selector, uint* exception_gchandle)
		{
			try {
				return GetSelectorCore (selector);
			} catch (Exception e) {
				SetException (exception_gchandle, e);
				return IntPtr.Zero;
			}
		}

		// 12
		static void GetMethodForSelector (IntPtr cls, IntPtr selector, byte is_static, IntPtr description, uint* exception_gchandle)
		{
			try {
				GetMethodForSelectorCore (cls, selector, is_static != 0, description);
			} catch (Exception e) {
				SetException (exception_gchandle, e);
			}
		}

		// 13: the host never calls it.
		static IntPtr GetNSObjectReserved (IntPtr arg1, IntPtr arg2)
		{
			return IntPtr.Zero;
		}

		// 14
		static byte HasNSObject (IntPtr native_object, uint* exception_gchandle)
		{
			try {
				return HasNSObjectCore (native_object) ? (byte) 1 : (byte) 0;
			} catch (Exception e) {
				SetException (exception_gchandle, e);
				return 0;
			}
		}

		// 15
		static IntPtr GetHandleForINativeObject (IntPtr managed_object, uint* exception_gchandle)
		{
			try {
				return GetHandleForINativeObjectCore (managed_object);
			} catch (Exception e) {
				SetException (exception_gchandle, e);
				return IntPtr.Zero;
			}
		}

		// 16
		static void UnregisterNSObject (IntPtr native_object, IntPtr managed_object, uint* exception_gchandle)
		{
			try {
				UnregisterNSObjectCore (native_object, managed_object);
			} catch (Exception e) {
				SetException (exception_gchandle, e);
			}
		}

		// 17
		static IntPtr TryGetOrConstructNSObject (IntPtr native_object, uint* exception_gchandle)
		{
			try {
				return TryGetOrConstructNSObjectCore (native_object);
			} catch (Exception e) {
				SetException (exception_gchandle, e);
				return IntPtr.Zero;
			}
		}

		// 18
		static IntPtr GetINativeObjectDynamic (IntPtr handle, byte owns, IntPtr type, uint* exception_gchandle)
		{
			try {
				return GetINativeObjectDynamicCore (handle, owns != 0, type);
			} catch (Exception e) {
				SetException (exception_gchandle, e);
				return IntPtr.Zero;
			}
		}

		// 19
		static IntPtr GetMethodFromToken (uint token_ref, uint* exception_gchandle)
		{
			try {
				return GetMethodFromTokenCore (token_ref);
			} catch (Exception e) {
				SetException (exception_gchandle, e);
				return IntPtr.Zero;
			}
		}

		// 20: the host never calls it.
		static IntPtr GetGenericMethodFromTokenReserved (IntPtr arg1, uint arg2, IntPtr arg3)
		{
			return IntPtr.Zero;
		}

		// 21
		static IntPtr GetINativeObjectStatic (IntPtr handle, byte owns, IntPtr implementation_name, IntPtr interface_name, uint* exception_gchandle)
		{
			try {
				return GetINativeObjectStaticCore (handle, owns != 0, implementation_name, interface_name);
			} catch (Exception e) {
				SetException (exception_gchandle, e);
				return IntPtr.Zero;
			}
		}

		// 22
		static IntPtr GetNSObjectWithType (IntPtr native_object, IntPtr type, int* created, uint* exception_gchandle)
		{
			try {
				return GetNSObjectWithTypeCore (native_object, type, created);
			} catch (Exception e) {
				SetException (exception_gchandle, e);
				return IntPtr.Zero;
			}
		}

		// 23
		static void DisposeObject (IntPtr managed_object, uint* exception_gchandle)
		{
			try {
				DisposeCore (managed_object);
			} catch (Exception e) {
				SetException (exception_gchandle, e);
			}
		}

		// 24
		static byte IsParameterTransient (IntPtr method, int parameter, uint* exception_gchandle)
		{
			try {
				return IsParameterTransientCore (method, parameter) ? (byte) 1 : (byte) 0;
			} catch (Exception e) {
				SetException (exception_gchandle, e);
				return 0;
			}
		}

		// 25
		static byte IsParameterOut (IntPtr method, int parameter, uint* exception_gchandle)
		{
			try {
				return IsParameterOutCore (method, parameter) ? (byte) 1 : (byte) 0;
			} catch (Exception e) {
				SetException (exception_gchandle, e);
				return 0;
			}
		}

		// 26
		static void GetMethodAndObjectForSelector (IntPtr cls, IntPtr selector, byte is_static, IntPtr native_object, IntPtr* managed_object, IntPtr description, uint* exception_gchandle)
		{
			try {
				GetMethodAndObjectForSelectorCore (cls, selector, is_static != 0, native_object, managed_object, description);
			} catch (Exception e) {
				SetException (exception_gchandle, e);
			}
		}

		// 27
		static uint CreateProductExceptionForError (int code, IntPtr message, uint* exception_gchandle)
		{
			try {
				return AllocGCHandle (new ProductException (code, Utf8.FromNative (message)));
			} catch (Exception e) {
				SetException (exception_gchandle, e);
				return 0;
			}
		}

		// 28
		static IntPtr ReflectionTypeGetFullName (IntPtr type, uint* exception_gchandle)
		{
			try {
				var t = (Type) ObjectWrapper.Convert (type);
				if (t == null)
					throw new ArgumentNullException (nameof (type));
				// Generic parameters have no full name; their plain name is what there is.
				return Marshal.StringToHGlobalAnsi (t.FullName ?? t.Name);
			} catch (Exception e) {
				SetException (exception_gchandle, e);
				return IntPtr.Zero;
			}
		}

		// 29
		static IntPtr LookupManagedTypeName (IntPtr cls, uint* exception_gchandle)
		{
			try {
				return LookupManagedTypeNameCore (cls);
			} catch (Exception e) {
				SetException (exception_gchandle, e);
				return IntPtr.Zero;
			}
		}

		// 30
		static int OnMarshalManagedException (uint managed_exception, uint* exception_gchandle)
		{
			try {
				return (int) OnMarshalManagedException ((Exception) GetGCHandleTarget (managed_exception));
			} catch (Exception e) {
				SetException (exception_gchandle, e);
				return 0;
			}
		}

		// 31
		static int OnMarshalObjectiveCException (IntPtr ns_exception, byte flag, uint* exception_gchandle)
		{
			try {
				return (int) OnMarshalObjectiveCException (ns_exception, flag != 0);
			} catch (Exception e) {
				SetException (exception_gchandle, e);
				return 0;
			}
		}

		// 32
		static IntPtr ConvertSmartEnumToNSString (uint value, uint* exception_gchandle)
		{
			try {
				return ConvertSmartEnumToNSStringCore (value);
			} catch (Exception e) {
				SetException (exception_gchandle, e);
				return IntPtr.Zero;
			}
		}

		// 33
		static uint ConvertNSStringToSmartEnum (IntPtr nsstring, IntPtr type, uint* exception_gchandle)
		{
			try {
				return ConvertNSStringToSmartEnumCore (nsstring, type);
			} catch (Exception e) {
				SetException (exception_gchandle, e);
				return 0;
			}
		}

		static Assembly ToAssembly (IntPtr assembly)
		{
			object obj = ObjectWrapper.Convert (assembly);
			if (obj == null)
				throw new ArgumentNullException (nameof (assembly));
			var result = obj as Assembly;
			if (result == null)
				throw new ArgumentException (string.Format ("Expected an assembly, got a {0}.", obj.GetType ().FullName), nameof (assembly));
			return result;
		}
	}
}
