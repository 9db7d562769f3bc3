// Objective-C classes by name, and the runtime queries the bridge needs about
// them. "__Internal" reaches the launcher and the Objective-C runtime it links.
// An instance stands for one native class where managed code receives one,
// such as a class argument of an exported method.
using System;
using System.Runtime.InteropServices;

namespace ObjCRuntime {

	public class Class
#if !NO_INATIVEOBJECT
		: INativeObject
#endif
	{
		readonly IntPtr handle;

		public Class (IntPtr handle)
		{
			this.handle = handle;
		}

		// The class registered under `name`; it must exist.
		public Class (string name)
		{
			handle = GetHandle (name);
			if (handle == IntPtr.Zero)
				throw new ArgumentException (string.Format ("There is no Objective-C class named {0}.", name), nameof (name));
		}

		public IntPtr Handle => handle;

		public string Name => GetName (handle);

		public override string ToString () => Name ?? "(nil)";

		public override bool Equals (object obj) => obj is Class other && other.handle == handle;

		public override int GetHashCode () => handle.GetHashCode ();

		// The class registered under `name`, or IntPtr.Zero when there is none.
		public static IntPtr GetHandle (string name)
		{
			if (name == null)
				throw new ArgumentNullException (nameof (name));
			return objc_getClass (name);
		}

		internal static string GetName (IntPtr cls)
		{
			return cls == IntPtr.Zero ? null : Utf8.FromNative (class_getName (cls));
		}

		internal static IntPtr GetSuperclass (IntPtr cls)
		{
			return cls == IntPtr.Zero ? IntPtr.Zero : class_getSuperclass (cls);
		}

		// The class of an object. Where the Objective-C runtime has
		// object_getClass only as a header inline (the GNU runtime), asking the
		// object for its class is the portable way; that is learnt on first use.
		internal static IntPtr GetClassOf (IntPtr obj)
		{
			if (obj == IntPtr.Zero)
				return IntPtr.Zero;
			if (has_object_getClass) {
				try {
					return object_getClass (obj);
				} catch (EntryPointNotFoundException) {
					has_object_getClass = false;
				}
			}
			return Messaging.IntPtr_objc_msgSend (obj, Selector.Cached (ref class_selector, "class"));
		}

		static bool has_object_getClass = true;
		static IntPtr class_selector;

		[DllImport ("__Internal")]
		static extern IntPtr objc_getClass (string name);

		[DllImport ("__Internal")]
		static extern IntPtr class_getName (IntPtr cls);

		[DllImport ("__Internal")]
		static extern IntPtr class_getSuperclass (IntPtr cls);

		[DllImport ("__Internal")]
		static extern IntPtr object_getClass (IntPtr obj);
	}
}
