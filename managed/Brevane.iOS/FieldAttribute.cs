using System;

namespace Foundation {

	// On a member of an enum: the native string the member stands for, which
	// makes the enum a smart enum. A parameter or result of such an enum type
	// bound as NSString ([BindAs (typeof (NSString))]) crosses as that string:
	//
	//   enum Mood {
	//       [Field ("BVMoodCalm")] Calm,
	//       [Field ("BVMoodLoud")] Loud,
	//   }
	//
	// A value without a [Field] member, or a string no member carries, fails
	// the conversion with a NotSupportedException.
	[AttributeUsage (AttributeTargets.Field, AllowMultiple = false)]
	public sealed class FieldAttribute : Attribute {
		public FieldAttribute (string value)
		{
			Value = value;
		}

		public string Value { get; }
	}
}
