// The table of managed callbacks the host calls into, one slot per entry, in
// the host's order. The delegate types, the callback array and the wrapper of
// each slot are generated from runtime/delegates.def into the build tree
// (Runtime.Delegates.g.cs); each wrapper calls the <Name>Core method that
// does the slot's work, here or in the Runtime file of its area.
//
// Conventions of every slot:
// - `exception` points to a 32-bit GC handle the host set to 0. A slot
//   catches every exception it meets and stores a strong handle to it there;
//   it writes nothing when all went well. No exception may leave a slot but
//   slot 2's, on purpose (its row says why).
// - Managed and reflection objects arrive and leave as raw Mono object
//   pointers (see ObjectWrapper).
// - A bool argument arrives as one byte, 0 or 1; a bool result is 0 or 1.
// - Returned strings are allocated with Mono's allocator; the host frees them.
using System;
using System.Reflection;
using System.Runtime.ExceptionServices;
using System.Runtime.InteropServices;
using System.Threading;

namespace ObjCRuntime {

	public static unsafe partial class Runtime {
		// A slot's function pointer is made on the slot's first call: making it
		// compiles the slot's native-to-managed wrapper, which the
		// ahead-of-time image does not hold, and most slots are never called in
		// a run. Until then the slot holds the host's stand-in for it, which
		// asks CreateCallback for the pointer and calls it.
		[DllImport ("__Internal")]
		static extern IntPtr* brevane_lazy_callbacks (IntPtr create_callback);

		[UnmanagedFunctionPointer (CallingConvention.Cdecl)]
		delegate IntPtr CallbackCreator (int slot);

		// Never collected, so its function pointer stays valid.
		static readonly CallbackCreator callback_creator = CreateCallback;
		static IntPtr* callback_table;
		static IntPtr* lazy_callbacks;

		static void FillCallbackTable (IntPtr* table)
		{
			if (callbacks.Length != CallbackCount)
				throw new InvalidOperationException (string.Format ("The runtime has {0} managed callbacks; the host's table has {1} slots.", callbacks.Length, CallbackCount));
			callback_table = table;
			lazy_callbacks = brevane_lazy_callbacks (Marshal.GetFunctionPointerForDelegate (callback_creator));
			for (int slot = 0; slot < CallbackCount; slot++)
				table [slot] = lazy_callbacks [slot];
		}

		// The slot's own function pointer, or zero when it cannot be made. The
		// table takes it only while it still holds the stand-in, so a slot that
		// something else replaced meanwhile keeps its replacement.
		static IntPtr CreateCallback (int slot)
		{
			try {
				if (slot < 0 || slot >= CallbackCount)
					return IntPtr.Zero;
				IntPtr pointer = Marshal.GetFunctionPointerForDelegate (callbacks [slot]);
				Interlocked.CompareExchange (ref callback_table [slot], pointer, lazy_callbacks [slot]);
				return pointer;
			} catch {
				return IntPtr.Zero;
			}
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

		// 1
		static void RegisterAssemblyCore (IntPtr assembly)
		{
			RegisterAssembly (ToAssembly (assembly));
		}

		// 2: the host's last chance for an NSException nobody caught. It has no
		// exception out on purpose: the managed exception leaves through the
		// function-pointer boundary, where the host's managed-exception
		// handling takes it.
		static void ThrowNSExceptionCore (IntPtr ns_exception)
		{
			ThrowNSExceptionAsManaged (ns_exception);
		}

		// 3
		static void RethrowManagedExceptionCore (uint managed_exception)
		{
			var exception = GetGCHandleTarget (managed_exception) as Exception;
			if (exception == null)
				throw new ArgumentException ("The GC handle does not name a managed exception.", nameof (managed_exception));
			// The captured trace survives the host's raise, which starts a new
			// trace at the raise point; the object stays the same.
			ExceptionDispatchInfo.Capture (exception).Throw ();
		}

		// 4
		static uint CreateNSExceptionCore (IntPtr ns_exception)
		{
			return AllocGCHandle (new ObjCException (ns_exception));
		}

		// 5
		static IntPtr UnwrapNSExceptionCore (uint managed_exception)
		{
			var wrapper = GetGCHandleTarget (managed_exception) as ObjCException;
			return wrapper == null ? IntPtr.Zero : wrapper.NSException;
		}

		// 9
		static void RegisterEntryAssemblyCore (IntPtr assembly)
		{
			RegisterEntryAssembly (ToAssembly (assembly));
		}

		// 13: the host never calls it.
		static IntPtr GetNSObjectReservedCore (IntPtr arg1, IntPtr arg2)
		{
			return IntPtr.Zero;
		}

		// 20: the host never calls it.
		static IntPtr GetGenericMethodFromTokenReservedCore (IntPtr arg1, uint arg2, IntPtr arg3)
		{
			return IntPtr.Zero;
		}

		// 27
		static uint CreateProductExceptionForErrorCore (int code, IntPtr message)
		{
			return AllocGCHandle (new ProductException (code, Utf8.FromNative (message)));
		}

		// 28
		static IntPtr ReflectionTypeGetFullNameCore (IntPtr type)
		{
			var t = (Type) ObjectWrapper.Convert (type);
			if (t == null)
				throw new ArgumentNullException (nameof (type));
			// Generic parameters have no full name; their plain name is what there is.
			return Marshal.StringToHGlobalAnsi (t.FullName ?? t.Name);
		}

		// 30
		static int OnMarshalManagedExceptionCore (uint managed_exception)
		{
			return (int) OnMarshalManagedException ((Exception) GetGCHandleTarget (managed_exception));
		}

		// 31
		static int OnMarshalObjectiveCExceptionCore (IntPtr ns_exception, bool flag)
		{
			return (int) OnMarshalObjectiveCException (ns_exception, flag);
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
