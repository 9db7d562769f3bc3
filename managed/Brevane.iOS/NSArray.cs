using System;
using ObjCRuntime;

namespace Foundation {

	[Register ("NSArray", true)]
	public class NSArray : NSObject {
		static IntPtr sel_count, sel_object_at_index, sel_init_with_objects;

		// A new native array of the given objects, in order.
		public NSArray (params NSObject [] items)
			: base (CreateNative (items), true)
		{
		}

		protected NSArray (IntPtr handle)
			: base (handle)
		{
		}

		public NSArray (IntPtr handle, bool owns)
			: base (handle, owns)
		{
		}

		public ulong Count => Messaging.ulong_objc_msgSend (Handle, Selector.Cached (ref sel_count, "count"));

		// The native object at `index`.
		public IntPtr ValueAt (ulong index)
		{
			if (index >= Count)
				throw new ArgumentOutOfRangeException (nameof (index));
			return Messaging.IntPtr_objc_msgSend_ulong (Handle, Selector.Cached (ref sel_object_at_index, "objectAtIndex:"), index);
		}

		// The peer of the object at `index`.
		public T GetItem<T> (ulong index) where T : NSObject
		{
			return Runtime.GetNSObject<T> (ValueAt (index));
		}

		static unsafe IntPtr CreateNative (NSObject [] items)
		{
			if (items == null)
				throw new ArgumentNullException (nameof (items));
			var handles = new IntPtr [items.Length];
			for (int i = 0; i < items.Length; i++) {
				if (items [i] == null)
					throw new ArgumentNullException (nameof (items), string.Format ("Element {0} is null; a native array cannot hold null.", i));
				handles [i] = items [i].Handle;
			}
			IntPtr obj = Messaging.IntPtr_objc_msgSend (Class.GetHandle ("NSArray"), Selector.Alloc);
			IntPtr result;
			fixed (IntPtr* p = handles) {
				result = Messaging.IntPtr_objc_msgSend_IntPtr_ulong (obj,
					Selector.Cached (ref sel_init_with_objects, "initWithObjects:count:"),
					(IntPtr) p, (ulong) handles.Length);
			}
			GC.KeepAlive (items);
			return result;
		}
	}
}
