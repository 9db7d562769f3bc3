using System;
using ObjCRuntime;

namespace Foundation {

	[Register ("NSValue", true)]
	public class NSValue : NSObject {
		static IntPtr sel_objc_type;

		protected NSValue (IntPtr handle)
			: base (handle)
		{
		}

		public NSValue (IntPtr handle, bool owns)
			: base (handle, owns)
		{
		}

		// The Objective-C type encoding of the boxed value.
		public string ObjCType => Utf8.FromNative (Messaging.IntPtr_objc_msgSend (Handle, Selector.Cached (ref sel_objc_type, "objCType")));
	}
}
