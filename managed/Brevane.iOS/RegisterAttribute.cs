using System;

namespace Foundation {

	// Names the Objective-C class of an NSObject subclass. Without it the class
	// name is the type's full name with '.' (and '+' of nested types) replaced
	// by '_'.
	[AttributeUsage (AttributeTargets.Class, AllowMultiple = false, Inherited = false)]
	public sealed class RegisterAttribute : Attribute {
		public RegisterAttribute (string name)
		{
			Name = name;
		}

		// `isWrapper`: the class is a system class that the managed type wraps,
		// not one that managed or generated code defines.
		public RegisterAttribute (string name, bool isWrapper)
		{
			Name = name;
			IsWrapper = isWrapper;
		}

		public string Name { get; }

		public bool IsWrapper { get; set; }
	}
}
