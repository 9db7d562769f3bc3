// Stands for another build's shims of the generated classes' methods: the
// file name the launcher looks for, another module, other methods behind
// the tokens.
using System;

namespace ObjCRuntime {
	public static class RegistrarShims {
		public static object Foreign (object self, IntPtr arguments, IntPtr frame)
		{
			return null;
		}
	}
}
