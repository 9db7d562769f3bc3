using System;

namespace ObjCRuntime {

	// On the result of an exported method ([return: Release]): the native
	// caller receives the object retained and owns that reference, as the
	// results of alloc, new and copy methods are owned.
	[AttributeUsage (AttributeTargets.ReturnValue, AllowMultiple = false)]
	public sealed class ReleaseAttribute : Attribute {
	}
}
