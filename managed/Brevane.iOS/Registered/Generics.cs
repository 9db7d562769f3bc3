// Typed views of the collection classes. Each is registered for the same
// native class as its non-generic base, which keeps that class's row in the
// class map: these types are looked up through that row.
using System;
using ObjCRuntime;

namespace Foundation {

	[Register ("NSArray", true)]
	public sealed class NSArray<TValue> : NSArray where TValue : NSObject {
		NSArray (IntPtr handle) : base (handle) { }
		public NSArray (IntPtr handle, bool owns) : base (handle, owns) { }

		public TValue this [ulong index] => GetItem<TValue> (index);
	}

	[Register ("NSMutableArray", true)]
	public sealed class NSMutableArray<TValue> : NSMutableArray where TValue : NSObject {
		NSMutableArray (IntPtr handle) : base (handle) { }
		public NSMutableArray (IntPtr handle, bool owns) : base (handle, owns) { }

		public TValue this [ulong index] => GetItem<TValue> (index);
	}

	[Register ("NSSet", true)]
	public sealed class NSSet<TValue> : NSSet where TValue : NSObject {
		public NSSet () { }
		NSSet (IntPtr handle) : base (handle) { }
		public NSSet (IntPtr handle, bool owns) : base (handle, owns) { }
	}

	[Register ("NSDictionary", true)]
	public sealed class NSDictionary<TKey, TValue> : NSDictionary where TKey : NSObject where TValue : NSObject {
		public NSDictionary () { }
		NSDictionary (IntPtr handle) : base (handle) { }
		public NSDictionary (IntPtr handle, bool owns) : base (handle, owns) { }
	}
}
