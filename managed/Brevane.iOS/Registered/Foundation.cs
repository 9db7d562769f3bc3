// Managed peers of Foundation's system classes. Each wraps a class the
// system defines ([Register (name, true)]); the managed hierarchy mirrors the
// native one, so a native object of a private subclass (a class cluster's
// concrete class) finds the nearest public class in its chain.
using System;
using ObjCRuntime;

namespace Foundation {

	[Register ("NSMutableString", true)]
	public class NSMutableString : NSString {
		protected NSMutableString (IntPtr handle) : base (handle) { }
		public NSMutableString (IntPtr handle, bool owns) : base (handle, owns) { }

		// A new, empty mutable string.
		public static NSMutableString Create ()
		{
			IntPtr cls = Class.GetHandle ("NSMutableString");
			IntPtr obj = Messaging.IntPtr_objc_msgSend (Messaging.IntPtr_objc_msgSend (cls, Selector.Alloc), Selector.Init);
			return new NSMutableString (obj, true);
		}
	}

#if !NO_NSNUMBER
	[Register ("NSDecimalNumber", true)]
	public class NSDecimalNumber : NSNumber {
		protected NSDecimalNumber (IntPtr handle) : base (handle) { }
		public NSDecimalNumber (IntPtr handle, bool owns) : base (handle, owns) { }
	}
#endif

	[Register ("NSMutableArray", true)]
	public class NSMutableArray : NSArray {
		protected NSMutableArray (IntPtr handle) : base (handle) { }
		public NSMutableArray (IntPtr handle, bool owns) : base (handle, owns) { }
	}

	[Register ("NSDictionary", true)]
	public partial class NSDictionary : NSObject {
		public NSDictionary () { }
		protected NSDictionary (IntPtr handle) : base (handle) { }
		public NSDictionary (IntPtr handle, bool owns) : base (handle, owns) { }
	}

	[Register ("NSMutableDictionary", true)]
	public class NSMutableDictionary : NSDictionary {
		public NSMutableDictionary () { }
		protected NSMutableDictionary (IntPtr handle) : base (handle) { }
		public NSMutableDictionary (IntPtr handle, bool owns) : base (handle, owns) { }
	}

	[Register ("NSSet", true)]
	public class NSSet : NSObject {
		public NSSet () { }
		protected NSSet (IntPtr handle) : base (handle) { }
		public NSSet (IntPtr handle, bool owns) : base (handle, owns) { }
	}

	[Register ("NSMutableSet", true)]
	public class NSMutableSet : NSSet {
		public NSMutableSet () { }
		protected NSMutableSet (IntPtr handle) : base (handle) { }
		public NSMutableSet (IntPtr handle, bool owns) : base (handle, owns) { }
	}

	[Register ("NSCountedSet", true)]
	public class NSCountedSet : NSMutableSet {
		public NSCountedSet () { }
		protected NSCountedSet (IntPtr handle) : base (handle) { }
		public NSCountedSet (IntPtr handle, bool owns) : base (handle, owns) { }
	}

	[Register ("NSOrderedSet", true)]
	public class NSOrderedSet : NSObject {
		public NSOrderedSet () { }
		protected NSOrderedSet (IntPtr handle) : base (handle) { }
		public NSOrderedSet (IntPtr handle, bool owns) : base (handle, owns) { }
	}

	[Register ("NSMutableOrderedSet", true)]
	public class NSMutableOrderedSet : NSOrderedSet {
		public NSMutableOrderedSet () { }
		protected NSMutableOrderedSet (IntPtr handle) : base (handle) { }
		public NSMutableOrderedSet (IntPtr handle, bool owns) : base (handle, owns) { }
	}

	[Register ("NSData", true)]
	public partial class NSData : NSObject {
		public NSData () { }
		protected NSData (IntPtr handle) : base (handle) { }
		public NSData (IntPtr handle, bool owns) : base (handle, owns) { }
	}

	[Register ("NSMutableData", true)]
	public class NSMutableData : NSData {
		public NSMutableData () { }
		protected NSMutableData (IntPtr handle) : base (handle) { }
		public NSMutableData (IntPtr handle, bool owns) : base (handle, owns) { }
	}

	[Register ("NSDate", true)]
	public partial class NSDate : NSObject {
		// The current date and time.
		public NSDate () { }
		protected NSDate (IntPtr handle) : base (handle) { }
		public NSDate (IntPtr handle, bool owns) : base (handle, owns) { }
	}

	[Register ("NSError", true)]
	public partial class NSError : NSObject {
		protected NSError (IntPtr handle) : base (handle) { }
		public NSError (IntPtr handle, bool owns) : base (handle, owns) { }
	}

	[Register ("NSException", true)]
	public class NSException : NSObject {
		protected NSException (IntPtr handle) : base (handle) { }
		public NSException (IntPtr handle, bool owns) : base (handle, owns) { }
	}

	[Register ("NSThread", true)]
	public partial class NSThread : NSObject {
		static IntPtr sel_current_thread;

		protected NSThread (IntPtr handle) : base (handle) { }
		public NSThread (IntPtr handle, bool owns) : base (handle, owns) { }

		public static NSThread Current => Runtime.GetNSObject<NSThread> (
			Messaging.IntPtr_objc_msgSend (Class.GetHandle ("NSThread"), Selector.Cached (ref sel_current_thread, "currentThread")));
	}

	[Register ("NSNotification", true)]
	public partial class NSNotification : NSObject {
		protected NSNotification (IntPtr handle) : base (handle) { }
		public NSNotification (IntPtr handle, bool owns) : base (handle, owns) { }
	}

	[Register ("NSNotificationCenter", true)]
	public partial class NSNotificationCenter : NSObject {
		static IntPtr sel_default_center;

		protected NSNotificationCenter (IntPtr handle) : base (handle) { }
		public NSNotificationCenter (IntPtr handle, bool owns) : base (handle, owns) { }

		public static NSNotificationCenter DefaultCenter => Runtime.GetNSObject<NSNotificationCenter> (
			Messaging.IntPtr_objc_msgSend (Class.GetHandle ("NSNotificationCenter"), Selector.Cached (ref sel_default_center, "defaultCenter")));
	}

	[Register ("NSBundle", true)]
	public partial class NSBundle : NSObject {
		static IntPtr sel_main_bundle;

		protected NSBundle (IntPtr handle) : base (handle) { }
		public NSBundle (IntPtr handle, bool owns) : base (handle, owns) { }

		public static NSBundle MainBundle => Runtime.GetNSObject<NSBundle> (
			Messaging.IntPtr_objc_msgSend (Class.GetHandle ("NSBundle"), Selector.Cached (ref sel_main_bundle, "mainBundle")));
	}

	[Register ("NSUserDefaults", true)]
	public partial class NSUserDefaults : NSObject {
		protected NSUserDefaults (IntPtr handle) : base (handle) { }
		public NSUserDefaults (IntPtr handle, bool owns) : base (handle, owns) { }
	}

	[Register ("NSCache", true)]
	public partial class NSCache : NSObject {
		public NSCache () { }
		protected NSCache (IntPtr handle) : base (handle) { }
		public NSCache (IntPtr handle, bool owns) : base (handle, owns) { }
	}

	[Register ("NSTimer", true)]
	public partial class NSTimer : NSObject {
		protected NSTimer (IntPtr handle) : base (handle) { }
		public NSTimer (IntPtr handle, bool owns) : base (handle, owns) { }
	}

	[Register ("NSRunLoop", true)]
	public partial class NSRunLoop : NSObject {
		protected NSRunLoop (IntPtr handle) : base (handle) { }
		public NSRunLoop (IntPtr handle, bool owns) : base (handle, owns) { }
	}

	[Register ("NSLocale", true)]
	public class NSLocale : NSObject {
		protected NSLocale (IntPtr handle) : base (handle) { }
		public NSLocale (IntPtr handle, bool owns) : base (handle, owns) { }
	}

	[Register ("NSTimeZone", true)]
	public class NSTimeZone : NSObject {
		protected NSTimeZone (IntPtr handle) : base (handle) { }
		public NSTimeZone (IntPtr handle, bool owns) : base (handle, owns) { }
	}

	[Register ("NSUUID", true)]
	public partial class NSUuid : NSObject {
		// A new random UUID.
		public NSUuid () { }
		protected NSUuid (IntPtr handle) : base (handle) { }
		public NSUuid (IntPtr handle, bool owns) : base (handle, owns) { }
	}

	[Register ("NSURL", true)]
	public partial class NSUrl : NSObject {
		protected NSUrl (IntPtr handle) : base (handle) { }
		public NSUrl (IntPtr handle, bool owns) : base (handle, owns) { }
	}

	[Register ("NSCoder", true)]
	public class NSCoder : NSObject {
		protected NSCoder (IntPtr handle) : base (handle) { }
		public NSCoder (IntPtr handle, bool owns) : base (handle, owns) { }
	}

	[Register ("NSKeyedArchiver", true)]
	public class NSKeyedArchiver : NSCoder {
		protected NSKeyedArchiver (IntPtr handle) : base (handle) { }
		public NSKeyedArchiver (IntPtr handle, bool owns) : base (handle, owns) { }
	}

	[Register ("NSNull", true)]
	public class NSNull : NSObject {
		protected NSNull (IntPtr handle) : base (handle) { }
		public NSNull (IntPtr handle, bool owns) : base (handle, owns) { }
	}

	[Register ("NSProcessInfo", true)]
	public class NSProcessInfo : NSObject {
		protected NSProcessInfo (IntPtr handle) : base (handle) { }
		public NSProcessInfo (IntPtr handle, bool owns) : base (handle, owns) { }
	}

	[Register ("NSEnumerator", true)]
	public class NSEnumerator : NSObject {
		protected NSEnumerator (IntPtr handle) : base (handle) { }
		public NSEnumerator (IntPtr handle, bool owns) : base (handle, owns) { }
	}

	[Register ("NSIndexSet", true)]
	public class NSIndexSet : NSObject {
		public NSIndexSet () { }
		protected NSIndexSet (IntPtr handle) : base (handle) { }
		public NSIndexSet (IntPtr handle, bool owns) : base (handle, owns) { }
	}

	[Register ("NSMutableIndexSet", true)]
	public class NSMutableIndexSet : NSIndexSet {
		public NSMutableIndexSet () { }
		protected NSMutableIndexSet (IntPtr handle) : base (handle) { }
		public NSMutableIndexSet (IntPtr handle, bool owns) : base (handle, owns) { }
	}

	[Register ("NSOperation", true)]
	public partial class NSOperation : NSObject {
		protected NSOperation (IntPtr handle) : base (handle) { }
		public NSOperation (IntPtr handle, bool owns) : base (handle, owns) { }
	}

	[Register ("NSBlockOperation", true)]
	public class NSBlockOperation : NSOperation {
		protected NSBlockOperation (IntPtr handle) : base (handle) { }
		public NSBlockOperation (IntPtr handle, bool owns) : base (handle, owns) { }
	}

	[Register ("NSOperationQueue", true)]
	public partial class NSOperationQueue : NSObject {
		public NSOperationQueue () { }
		protected NSOperationQueue (IntPtr handle) : base (handle) { }
		public NSOperationQueue (IntPtr handle, bool owns) : base (handle, owns) { }
	}
}
