using System;

namespace ObjCRuntime {

	// An error of the kit itself, identified by a numeric code.
	public class ProductException : Exception {
		public ProductException (int code, string message)
			: base (message)
		{
			Code = code;
		}

		public ProductException (int code, string message, Exception innerException)
			: base (message, innerException)
		{
			Code = code;
		}

		public int Code { get; }
	}
}
