// Image filters: the system's CIFilter, and filter classes of the binding
// whose Objective-C classes generated code defines over it.
#if !NO_INATIVEOBJECT
using System;
using Foundation;
using ObjCRuntime;

namespace CoreImage {

	[Protocol (Name = "CIFilterProtocol", WrapperType = typeof (CIFilterProtocolWrapper))]
	public interface ICIFilterProtocol : INativeObject {
		[Export ("outputImage")]
		NSObject OutputImage { get; }
	}

	public sealed class CIFilterProtocolWrapper : BaseWrapper, ICIFilterProtocol {
		static IntPtr sel_output_image;

		public CIFilterProtocolWrapper (IntPtr handle, bool owns) : base (handle, owns) { }

		public NSObject OutputImage => Runtime.GetNSObject (Messaging.IntPtr_objc_msgSend (Handle, Selector.Cached (ref sel_output_image, "outputImage")));
	}

	[Register ("CIFilter", true)]
	public class CIFilter : NSObject, INSCopying, INSCoding {
		static IntPtr sel_name;

		public CIFilter () { }
		protected CIFilter (NSCoder coder) : base (coder) { }
		protected CIFilter (IntPtr handle) : base (handle) { }
		public CIFilter (IntPtr handle, bool owns) : base (handle, owns) { }

		// The native filter's name.
		public string Name => NSString.FromHandle (Messaging.IntPtr_objc_msgSend (Handle, Selector.Cached (ref sel_name, "name")));
	}

	// Inverts colors. Named CoreImage_CIColorInvert, over CIFilter.
	public class CIColorInvert : CIFilter, ICIFilterProtocol {
		public CIColorInvert () { }
		protected CIColorInvert (IntPtr handle) : base (handle) { }

		[Export ("initWithCoder:")]
		public CIColorInvert (NSCoder coder) : base (coder) { }

		// The filter's own result: here, the filter itself.
		[Export ("outputImage")]
		public NSObject OutputImage => this;
	}

	public class CIPhotoEffect : CIFilter {
		public CIPhotoEffect () { }
		protected CIPhotoEffect (IntPtr handle) : base (handle) { }

		[Export ("initWithCoder:")]
		public CIPhotoEffect (NSCoder coder) : base (coder) { }

		[Export ("effectStrength")]
		public virtual double Strength => 1.0;
	}

	// A generated subclass of a generated root.
	public class CIPhotoEffectNoir : CIPhotoEffect {
		public CIPhotoEffectNoir () { }
		protected CIPhotoEffectNoir (IntPtr handle) : base (handle) { }

		[Export ("initWithCoder:")]
		public CIPhotoEffectNoir (NSCoder coder) : base (coder) { }

		[Export ("isMonochrome")]
		public bool IsMonochrome => true;
	}
}
#endif
