// The managed side of typed_wrappers_bench: the same message sent through a
// catching typed wrapper and through a direct objc_msgSend P/Invoke.
using System;
using System.Runtime.InteropServices;

public static class TypedWrapperBench {
	[DllImport ("__Internal")]
	static extern IntPtr brevane_IntPtr_objc_msgSend_IntPtr (IntPtr receiver, IntPtr selector, IntPtr arg1);

	[DllImport ("__Internal", EntryPoint = "objc_msgSend")]
	static extern IntPtr IntPtr_objc_msgSend_IntPtr (IntPtr receiver, IntPtr selector, IntPtr arg1);

	public static IntPtr Wrapped (IntPtr receiver, IntPtr selector, int count)
	{
		IntPtr v = IntPtr.Zero;
		for (int i = 0; i < count; i++)
			v = brevane_IntPtr_objc_msgSend_IntPtr (receiver, selector, v);
		return v;
	}

	public static IntPtr Direct (IntPtr receiver, IntPtr selector, int count)
	{
		IntPtr v = IntPtr.Zero;
		for (int i = 0; i < count; i++)
			v = IntPtr_objc_msgSend_IntPtr (receiver, selector, v);
		return v;
	}
}
