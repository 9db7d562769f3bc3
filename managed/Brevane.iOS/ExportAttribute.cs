using System;

namespace Foundation {

	// Makes a member the implementation of an Objective-C selector for native
	// callers.
	[AttributeUsage (AttributeTargets.Method | AttributeTargets.Property | AttributeTargets.Constructor, AllowMultiple = false)]
	public sealed class ExportAttribute : Attribute {
		public ExportAttribute (string selector)
		{
			Selector = selector;
		}

		public string Selector { get; }
	}
}
