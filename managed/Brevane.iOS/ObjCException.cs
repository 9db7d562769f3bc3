using System;
using Foundation;

namespace ObjCRuntime {

	// A managed exception that carries an Objective-C NSException. It holds a
	// native reference to the NSException for its whole life, so the native
	// object it names stays valid; converting the exception back to native
	// code gives that very object again.
	public class ObjCException : Exception {
		static IntPtr sel_name, sel_reason;

		IntPtr ns_exception;

		public ObjCException (IntPtr nsException)
			: this (nsException, GetString (nsException, ref sel_name, "name"), GetString (nsException, ref sel_reason, "reason"))
		{
		}

		ObjCException (IntPtr nsException, string name, string reason)
			: base (string.Format ("Objective-C exception thrown. Name: {0} Reason: {1}", name, reason))
		{
			if (nsException != IntPtr.Zero)
				Messaging.void_objc_msgSend (nsException, Selector.Retain);
			ns_exception = nsException;
			Name = name;
			Reason = reason;
		}

		~ObjCException ()
		{
			IntPtr handle = ns_exception;
			ns_exception = IntPtr.Zero;
			if (handle != IntPtr.Zero)
				Messaging.void_objc_msgSend (handle, Selector.Release);
		}

		public IntPtr NSException => ns_exception;

		public string Name { get; }

		public string Reason { get; }

		static string GetString (IntPtr nsException, ref IntPtr selector, string name)
		{
			if (nsException == IntPtr.Zero)
				return null;
			return NSString.FromHandle (Messaging.IntPtr_objc_msgSend (nsException, Selector.Cached (ref selector, name)));
		}
	}
}
