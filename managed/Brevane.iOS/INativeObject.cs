using System;

namespace ObjCRuntime {

#if !NO_INATIVEOBJECT
	// Anything that stands for a native object.
	public interface INativeObject {
		IntPtr Handle { get; }
	}
#endif
}
