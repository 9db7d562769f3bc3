using System;

namespace Foundation {

	// Names the Objective-C class of an NSObject subclass. Without it the class
	// name is the type's full name with '.' replaced by '_'.
	[AttributeUsage (AttributeTargets.Class, AllowMultiple = false, Inherited = false)]
	public sealed class RegisterAttribute : Attribute {
		public RegisterAttribute (string name)
		{
			Name = name;
		}

		public string Name { get; }
	}
}
