using System;

namespace Foundation {

	// Marks a managed interface as an Objective-C protocol. `WrapperType` is
	// the managed type that stands for a native object known only by that
	// protocol: it implements the interface by sending messages.
	[AttributeUsage (AttributeTargets.Interface | AttributeTargets.Class, AllowMultiple = false, Inherited = false)]
	public sealed class ProtocolAttribute : Attribute {
		public ProtocolAttribute ()
		{
		}

		// The protocol's Objective-C name.
		public string Name { get; set; }

		public Type WrapperType { get; set; }
	}
}
