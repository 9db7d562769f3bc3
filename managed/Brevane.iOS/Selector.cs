using System;
using System.Runtime.InteropServices;

namespace ObjCRuntime {

	// Selectors by name. An instance stands for one selector where managed
	// code receives one, such as a selector argument of an exported method.
	public class Selector
#if !NO_INATIVEOBJECT
		: INativeObject
#endif
	{
		readonly IntPtr handle;

		public Selector (IntPtr handle)
		{
			this.handle = handle;
		}

		// The selector named `name`, registered when new.
		public Selector (string name)
		{
			handle = GetHandle (name);
		}

		public IntPtr Handle => handle;

		public string Name => GetName (handle);

		public override string ToString () => Name ?? "(null)";

		public override bool Equals (object obj) => obj is Selector other && other.handle == handle;

		public override int GetHashCode () => handle.GetHashCode ();

		// The selector named `name`, registered with the runtime when new.
		public static IntPtr GetHandle (string name)
		{
			if (name == null)
				throw new ArgumentNullException (nameof (name));
			return sel_registerName (name);
		}

		internal static string GetName (IntPtr selector)
		{
			return selector == IntPtr.Zero ? null : Utf8.FromNative (sel_getName (selector));
		}

		// Looks a selector up once and keeps it in `cache`. Racing threads store
		// the same value, so no lock is needed.
		internal static IntPtr Cached (ref IntPtr cache, string name)
		{
			IntPtr selector = cache;
			if (selector == IntPtr.Zero)
				cache = selector = GetHandle (name);
			return selector;
		}

		static IntPtr alloc, init, init_with_coder, retain, release, autorelease;

		internal static IntPtr Alloc => Cached (ref alloc, "alloc");
		internal static IntPtr Init => Cached (ref init, "init");
		internal static IntPtr InitWithCoder => Cached (ref init_with_coder, "initWithCoder:");
		internal static IntPtr Retain => Cached (ref retain, "retain");
		internal static IntPtr Release => Cached (ref release, "release");
		internal static IntPtr Autorelease => Cached (ref autorelease, "autorelease");

		[DllImport ("__Internal")]
		static extern IntPtr sel_registerName (string name);

		[DllImport ("__Internal")]
		static extern IntPtr sel_getName (IntPtr selector);
	}
}
