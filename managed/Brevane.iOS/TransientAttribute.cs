using System;

namespace ObjCRuntime {

	// On a parameter of an exported method: a managed peer made just for the
	// call is disposed when the call returns, so it does not hold on to the
	// native object afterwards.
	[AttributeUsage (AttributeTargets.Parameter, AllowMultiple = false)]
	public sealed class TransientAttribute : Attribute {
	}
}
