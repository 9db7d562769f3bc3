using System;

namespace Foundation {

	// Marks the model of one or more protocols: a class that generated code
	// defines over NSObject, adopting the protocols, for apps to subclass.
	// Its objects carry no GC-handle word of their own.
	[AttributeUsage (AttributeTargets.Class, AllowMultiple = false, Inherited = false)]
	public sealed class ModelAttribute : Attribute {
	}
}
