// Exceptions crossing between managed and Objective-C frames: the managed
// side of the host's exception marshalling.
using System;
using System.Runtime.ExceptionServices;
using Foundation;

namespace ObjCRuntime {

	public static partial class Runtime {
		// The key under which the host keeps, in the user info of an NSException
		// it made from a managed exception, an object owning a GC handle to that
		// exception.
		const string ManagedExceptionHandleKey = "BrevaneManagedExceptionHandle";

		static IntPtr sel_user_info, sel_object_for_key, sel_is_kind_of_class, sel_get_handle;

		// The managed exception an NSException was made from, or null.
		static Exception GetManagedException (IntPtr nsException)
		{
			if (nsException == IntPtr.Zero)
				return null;
			IntPtr userInfo = Messaging.IntPtr_objc_msgSend (nsException, Selector.Cached (ref sel_user_info, "userInfo"));
			if (userInfo == IntPtr.Zero)
				return null;
			IntPtr key = NSString.CreateNative (ManagedExceptionHandleKey);
			IntPtr holder;
			try {
				holder = Messaging.IntPtr_objc_msgSend_IntPtr (userInfo, Selector.Cached (ref sel_object_for_key, "objectForKey:"), key);
			} finally {
				Messaging.void_objc_msgSend (key, Selector.Release);
			}
			IntPtr holderClass = Class.GetHandle ("BrevaneGCHandle");
			if (holder == IntPtr.Zero || holderClass == IntPtr.Zero ||
			    !Messaging.bool_objc_msgSend_IntPtr (holder, Selector.Cached (ref sel_is_kind_of_class, "isKindOfClass:"), holderClass))
				return null;
			int handle = Messaging.int_objc_msgSend (holder, Selector.Cached (ref sel_get_handle, "getHandle"));
			return GetGCHandleTarget ((uint) handle) as Exception;
		}

		// The managed exception for an NSException that no native code caught:
		// the original managed exception when the NSException was made from one
		// (its trace kept), else a wrapper. Always throws.
		static void ThrowNSExceptionAsManaged (IntPtr nsException)
		{
			Exception original = GetManagedException (nsException);
			if (original != null)
				ExceptionDispatchInfo.Capture (original).Throw ();
			throw new ObjCException (nsException);
		}
	}
}
