// C strings cross the native boundary as UTF-8.
using System;
using System.Text;

namespace ObjCRuntime {

	static class Utf8 {
		internal static unsafe string FromNative (IntPtr str)
		{
			if (str == IntPtr.Zero)
				return null;
			byte* p = (byte*) str;
			int length = 0;
			while (p [length] != 0)
				length++;
			return Encoding.UTF8.GetString (p, length);
		}

		internal static byte [] GetBytes (string value)
		{
			return Encoding.UTF8.GetBytes (value);
		}
	}
}
