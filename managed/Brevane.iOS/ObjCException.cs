using System;
using Foundation;

namespace ObjCRuntime {

	// A managed exception that carries an Objective-C NSException.
	public class ObjCException : Exception {
		readonly IntPtr ns_exception;
#pragma warning disable 414 // held, never read
		// Holds a native reference, so the NSException lives as long as this.
		readonly NSObject ns_exception_peer;
#pragma warning restore 414

		public ObjCException (IntPtr nsException)
			: this (nsException, GetString (nsException, "name"), GetString (nsException, "reason"))
		{
		}

		ObjCException (IntPtr nsException, string name, string reason)
			: base (string.Format ("Objective-C exception thrown. Name: {0} Reason: {1}", name, reason))
		{
			ns_exception = nsException;
			ns_exception_peer = Runtime.GetNSObject (nsException);
			Name = name;
			Reason = reason;
		}

		public IntPtr NSException => ns_exception;

		public string Name { get; }

		public string Reason { get; }

		static string GetString (IntPtr nsException, string selector)
		{
			if (nsException == IntPtr.Zero)
				return null;
			return NSString.FromHandle (Messaging.IntPtr_objc_msgSend (nsException, Selector.GetHandle (selector)));
		}
	}
}
