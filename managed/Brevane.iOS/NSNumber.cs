#if !NO_NSNUMBER
using System;
using ObjCRuntime;

namespace Foundation {

	[Register ("NSNumber", true)]
	public class NSNumber : NSValue {
		static IntPtr sel_int_value, sel_long_long_value, sel_double_value, sel_bool_value, sel_string_value;

		public NSNumber (int value)
			: base (Messaging.IntPtr_objc_msgSend_int (Alloc (), Selector.GetHandle ("initWithInt:"), value), true)
		{
		}

		public NSNumber (long value)
			: base (Messaging.IntPtr_objc_msgSend_long (Alloc (), Selector.GetHandle ("initWithLongLong:"), value), true)
		{
		}

		public NSNumber (double value)
			: base (Messaging.IntPtr_objc_msgSend_double (Alloc (), Selector.GetHandle ("initWithDouble:"), value), true)
		{
		}

		public NSNumber (bool value)
			: base (Messaging.IntPtr_objc_msgSend_bool (Alloc (), Selector.GetHandle ("initWithBool:"), value), true)
		{
		}

		protected NSNumber (IntPtr handle)
			: base (handle)
		{
		}

		public NSNumber (IntPtr handle, bool owns)
			: base (handle, owns)
		{
		}

		public int Int32Value => Messaging.int_objc_msgSend (Handle, Selector.Cached (ref sel_int_value, "intValue"));

		public long Int64Value => Messaging.long_objc_msgSend (Handle, Selector.Cached (ref sel_long_long_value, "longLongValue"));

		public double DoubleValue => Messaging.double_objc_msgSend (Handle, Selector.Cached (ref sel_double_value, "doubleValue"));

		public bool BoolValue => Messaging.bool_objc_msgSend (Handle, Selector.Cached (ref sel_bool_value, "boolValue"));

		public override string ToString ()
		{
			return NSString.FromHandle (Messaging.IntPtr_objc_msgSend (Handle, Selector.Cached (ref sel_string_value, "stringValue")));
		}

		static IntPtr Alloc ()
		{
			return Messaging.IntPtr_objc_msgSend (Class.GetHandle ("NSNumber"), Selector.Alloc);
		}
	}
}
#endif
