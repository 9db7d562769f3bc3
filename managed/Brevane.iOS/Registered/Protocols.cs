// Objective-C protocols as managed interfaces, each with the wrapper type that
// stands for a native object known only by the protocol, and the classes of
// the binding that adopt them.
#if !NO_INATIVEOBJECT
using System;
using System.Threading;
using ObjCRuntime;

namespace ObjCRuntime {

	// A native object seen through one protocol. The wrapper holds one
	// reference to the object while it lives.
	public abstract class BaseWrapper : INativeObject, IDisposable {
		IntPtr handle;

		protected BaseWrapper (IntPtr handle, bool owns)
		{
			if (handle == IntPtr.Zero)
				throw new ArgumentException (string.Format ("Could not initialize an instance of {0}: the native handle is null.", GetType ().FullName), nameof (handle));
			if (!owns)
				Messaging.void_objc_msgSend (handle, Selector.Retain);
			this.handle = handle;
		}

		~BaseWrapper ()
		{
			Dispose (false);
		}

		public IntPtr Handle => handle;

		public void Dispose ()
		{
			Dispose (true);
			GC.SuppressFinalize (this);
		}

		protected virtual void Dispose (bool disposing)
		{
			IntPtr h = Interlocked.Exchange (ref handle, IntPtr.Zero);
			if (h != IntPtr.Zero)
				Messaging.void_objc_msgSend (h, Selector.Release);
		}
	}
}

namespace Foundation {

	[Protocol (Name = "NSCopying", WrapperType = typeof (NSCopyingWrapper))]
	public interface INSCopying : INativeObject {
	}

	public sealed class NSCopyingWrapper : BaseWrapper, INSCopying {
		public NSCopyingWrapper (IntPtr handle, bool owns) : base (handle, owns) { }
	}

	[Protocol (Name = "NSMutableCopying", WrapperType = typeof (NSMutableCopyingWrapper))]
	public interface INSMutableCopying : INativeObject {
	}

	public sealed class NSMutableCopyingWrapper : BaseWrapper, INSMutableCopying {
		public NSMutableCopyingWrapper (IntPtr handle, bool owns) : base (handle, owns) { }
	}

	[Protocol (Name = "NSCoding", WrapperType = typeof (NSCodingWrapper))]
	public interface INSCoding : INativeObject {
	}

	public sealed class NSCodingWrapper : BaseWrapper, INSCoding {
		public NSCodingWrapper (IntPtr handle, bool owns) : base (handle, owns) { }
	}

	[Protocol (Name = "NSSecureCoding", WrapperType = typeof (NSSecureCodingWrapper))]
	public interface INSSecureCoding : INSCoding {
	}

	public sealed class NSSecureCodingWrapper : BaseWrapper, INSSecureCoding {
		public NSSecureCodingWrapper (IntPtr handle, bool owns) : base (handle, owns) { }
	}

	[Protocol (Name = "NSCacheDelegate", WrapperType = typeof (NSCacheDelegateWrapper))]
	public interface INSCacheDelegate : INativeObject {
		[Export ("cache:willEvictObject:")]
		void WillEvictObject (NSCache cache, NSObject obj);
	}

	public sealed class NSCacheDelegateWrapper : BaseWrapper, INSCacheDelegate {
		static IntPtr sel_will_evict_object;

		public NSCacheDelegateWrapper (IntPtr handle, bool owns) : base (handle, owns) { }

		public void WillEvictObject (NSCache cache, NSObject obj)
		{
			Messaging.void_objc_msgSend_IntPtr_IntPtr (Handle, Selector.Cached (ref sel_will_evict_object, "cache:willEvictObject:"),
				cache == null ? IntPtr.Zero : cache.Handle, obj == null ? IntPtr.Zero : obj.Handle);
		}
	}

	// The protocol's model: a class that generated code defines under the
	// protocol's name, for apps to subclass.
	[Register ("NSCacheDelegate")]
	[Model]
	public class NSCacheDelegate : NSObject, INSCacheDelegate {
		public NSCacheDelegate () { }
		protected NSCacheDelegate (IntPtr handle) : base (handle) { }

		[Export ("cache:willEvictObject:")]
		public virtual void WillEvictObject (NSCache cache, NSObject obj)
		{
		}
	}

	// The model of NSCoding, the one model with an initWithCoder:.
	[Register ("NSCoding")]
	[Model]
	public class NSCoding : NSObject, INSCoding {
		public NSCoding () { }
		protected NSCoding (IntPtr handle) : base (handle) { }

		[Export ("initWithCoder:")]
		public NSCoding (NSCoder coder) : base (coder) { }
	}

	// A combined model: one class for the protocols a cache's owner adopts.
	[Register ("NSCacheSource")]
	[Model]
	public class NSCacheSource : NSObject, INSCacheDelegate, INSCopying {
		public NSCacheSource () { }
		protected NSCacheSource (IntPtr handle) : base (handle) { }

		[Export ("cache:willEvictObject:")]
		public virtual void WillEvictObject (NSCache cache, NSObject obj)
		{
		}
	}

	public partial class NSData : INSCopying, INSMutableCopying, INSSecureCoding {
	}

	public partial class NSDate : INSCopying, INSSecureCoding {
	}

	public partial class NSError : INSCopying, INSSecureCoding {
	}

	public partial class NSUuid : INSCopying, INSSecureCoding {
	}

	public partial class NSUrl : INSCopying, INSSecureCoding {
	}
}
#endif
