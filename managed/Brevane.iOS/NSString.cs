using System;
using ObjCRuntime;

namespace Foundation {

	[Register ("NSString", true)]
	public class NSString : NSObject {
		const ulong NSUTF8StringEncoding = 4;

		static IntPtr sel_init_with_bytes, sel_utf8_string, sel_length;

		public NSString (string value)
			: base (CreateNative (value), true)
		{
		}

		protected NSString (IntPtr handle)
			: base (handle)
		{
		}

		public NSString (IntPtr handle, bool owns)
			: base (handle, owns)
		{
		}

		// The length in UTF-16 code units, as the native string counts.
		public ulong Length => Messaging.ulong_objc_msgSend (Handle, Selector.Cached (ref sel_length, "length"));

		public override string ToString ()
		{
			return FromHandle (Handle);
		}

		// The managed copy of a native string, or null for a null handle.
		public static string FromHandle (IntPtr handle)
		{
			if (handle == IntPtr.Zero)
				return null;
			return Utf8.FromNative (Messaging.IntPtr_objc_msgSend (handle, Selector.Cached (ref sel_utf8_string, "UTF8String")));
		}

		// A new native string with one reference that the caller owns. Goes
		// through the byte count, so empty strings and embedded NULs survive.
		internal static unsafe IntPtr CreateNative (string value)
		{
			if (value == null)
				throw new ArgumentNullException (nameof (value));
			byte [] bytes = Utf8.GetBytes (value);
			IntPtr obj = Messaging.IntPtr_objc_msgSend (Class.GetHandle ("NSString"), Selector.Alloc);
			fixed (byte* p = bytes) {
				return Messaging.IntPtr_objc_msgSend_IntPtr_ulong_ulong (obj,
					Selector.Cached (ref sel_init_with_bytes, "initWithBytes:length:encoding:"),
					(IntPtr) p, (ulong) bytes.Length, NSUTF8StringEncoding);
			}
		}
	}
}
