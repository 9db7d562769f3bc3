using System;

namespace ObjCRuntime {

	// On a parameter or the result of an exported method: the value crosses to
	// native code as an object of another type, converted by the host.
	// - NSNumber for a numeric type or an enum (or their nullable forms; null
	//   is nil),
	// - NSValue for one of the platform structures (CGPoint, NSRange, ...),
	// - NSString for a smart enum (an enum whose members carry [Field]),
	// - an array of one of these for an array of the managed type.
	// Such a parameter or result is encoded as an object ("@").
	[AttributeUsage (AttributeTargets.Parameter | AttributeTargets.ReturnValue, AllowMultiple = false)]
	public sealed class BindAsAttribute : Attribute {
		public BindAsAttribute (Type type)
		{
			Type = type;
		}

		// The native side's type, for example typeof (NSNumber) or typeof (NSNumber []).
		public Type Type { get; }
	}
}
