// Objective-C type encodings of exported managed members, and the host entry
// point each one needs on x86-64.
//
// Encodings follow what the compiler emits for the same declaration on this
// runtime, frame offsets included ("i24@0:8i16"): the return type and the
// frame size, then each argument with its offset, every argument taking a
// whole number of 8-byte slots. BOOL is encoded "C", as the GNU runtime's
// @encode (BOOL) is, so the signatures read the same as those of native
// classes in this process.
using System;
using System.Reflection;
using System.Runtime.CompilerServices;
using System.Runtime.InteropServices;
using System.Text;
using Foundation;

namespace ObjCRuntime {

	static class MethodEncoding {
		// The encoding of a method's signature. Constructors return the object.
		internal static string Encode (MethodBase method)
		{
			var sb = new StringBuilder ();
			var info = method as MethodInfo;
			string result = info == null ? "@" : EncodeReturn (info);
			ParameterInfo [] parameters = method.GetParameters ();
			var encoded = new string [parameters.Length];
			int frame = 16; // receiver and selector
			for (int i = 0; i < parameters.Length; i++) {
				encoded [i] = EncodeParameter (method, parameters [i]);
				frame += SlotSize (parameters [i]);
			}

			sb.Append (result).Append (frame).Append ("@0:8");
			int offset = 16;
			for (int i = 0; i < parameters.Length; i++) {
				sb.Append (encoded [i]).Append (offset);
				offset += SlotSize (parameters [i]);
			}
			return sb.ToString ();
		}

		// The entry point for a method with this result: floating results and
		// 64-bit integers have entries of their own, structures that the
		// convention returns through memory (by their members: larger than two
		// registers, or with a member off its natural alignment) come back
		// through the hidden result pointer.
		internal static TrampolineKind GetKind (MethodBase method, bool is_static)
		{
			if (method is ConstructorInfo)
				return TrampolineKind.Constructor;
			if (IsBound (((MethodInfo) method).ReturnParameter))
				return is_static ? TrampolineKind.Static : TrampolineKind.Normal;
			Type type = ((MethodInfo) method).ReturnType;
			if (type.IsEnum)
				type = Enum.GetUnderlyingType (type);
			if (type == typeof (float))
				return is_static ? TrampolineKind.StaticFpretSingle : TrampolineKind.FpretSingle;
			if (type == typeof (double))
				return is_static ? TrampolineKind.StaticFpretDouble : TrampolineKind.FpretDouble;
			if (type == typeof (long) || type == typeof (ulong))
				return is_static ? TrampolineKind.StaticLongRet : TrampolineKind.LongRet;
			if (IsStructure (type) && ReturnedInMemory (type))
				return is_static ? TrampolineKind.StaticStret : TrampolineKind.Stret;
			return is_static ? TrampolineKind.Static : TrampolineKind.Normal;
		}

		static string EncodeReturn (MethodInfo method)
		{
			Type type = method.ReturnType;
			if (type == typeof (void))
				return "v";
			if (type.IsByRef)
				throw Unsupported (method, "its result is returned by reference");
			if (IsBound (method.ReturnParameter))
				return "@";
			// A delegate result leaves as a block pointer.
			if (IsDelegate (type))
				return "^v";
			return EncodeValue (method, type, "the result");
		}

		static string EncodeParameter (MethodBase method, ParameterInfo parameter)
		{
			Type type = parameter.ParameterType;
			string what = string.Format ("the parameter '{0}'", parameter.Name);
			if (IsBound (parameter)) {
				if (type.IsByRef)
					throw Unsupported (method, what + " is bound to another type and passed by reference");
				return "@";
			}
			if (!type.IsByRef)
				return EncodeValue (method, type, what);
			Type element = type.GetElementType ();
			if (IsObject (element))
				return "^@";
			if (element.IsValueType)
				return "^" + EncodeValue (method, element, what);
			throw Unsupported (method, what + " is passed by reference and is neither an object nor a value type");
		}

		static string EncodeValue (MethodBase method, Type type, string what)
		{
			if (type.IsEnum)
				type = Enum.GetUnderlyingType (type);
			switch (Type.GetTypeCode (type)) {
			case TypeCode.Boolean: return "C";
			case TypeCode.SByte: return "c";
			case TypeCode.Byte: return "C";
			case TypeCode.Int16: return "s";
			case TypeCode.UInt16: return "S";
			case TypeCode.Char: return "S"; // a UTF-16 code unit, as unichar
			case TypeCode.Int32: return "i";
			case TypeCode.UInt32: return "I";
			case TypeCode.Int64: return "q";
			case TypeCode.UInt64: return "Q";
			case TypeCode.Single: return "f";
			case TypeCode.Double: return "d";
			case TypeCode.String: return "@";
			}
			if (type == typeof (IntPtr) || type == typeof (UIntPtr))
				return "^v";
			if (type == typeof (Class))
				return "#";
			if (type == typeof (Selector))
				return ":";
			if (IsObject (type))
				return "@";
			// A block; "@?" would say so, but Foundation's method signatures
			// cannot parse it.
			if (IsDelegate (type))
				return "@";
			if (IsStructure (type))
				return EncodeStructure (method, type, what);
			throw Unsupported (method, string.Format ("{0} has the type {1}, which has no Objective-C encoding", what, type.FullName));
		}

		// NSObject subclasses, other native-object wrappers and arrays (which
		// the host converts from NSArray) all travel as object pointers.
		static bool IsObject (Type type)
		{
			if (type == typeof (string) || type.IsArray)
				return true;
			if (typeof (NSObject).IsAssignableFrom (type))
				return true;
#if !NO_INATIVEOBJECT
			if (typeof (INativeObject).IsAssignableFrom (type) && type != typeof (Class) && type != typeof (Selector))
				return true;
#endif
			return false;
		}

		static bool IsDelegate (Type type)
		{
			return typeof (Delegate).IsAssignableFrom (type) && type != typeof (Delegate) && type != typeof (MulticastDelegate);
		}

		static bool IsStructure (Type type)
		{
			return type.IsValueType && !type.IsPrimitive && !type.IsEnum && type != typeof (IntPtr) && type != typeof (UIntPtr);
		}

		// "{Name=members}" with the members in layout order; only blittable
		// structures can be copied between the native frame and the managed one,
		// and only those whose managed layout is the natural layout of their
		// encoding (what the host and native callers lay out from it): a packed
		// or explicitly sized structure would be copied short or misread.
		static string EncodeStructure (MethodBase method, Type type, string what)
		{
			string encoding = EncodeMembers (method, type, what);
			NaturalLayout natural = LayOut (type);
			int managed = Marshal.SizeOf (type);
			if (natural.Size != managed)
				throw Unsupported (method, string.Format ("{0} has the structure type {1}, whose managed size ({2} bytes) differs from the size of its Objective-C encoding {3} ({4} bytes)",
					what, type.FullName, managed, encoding, natural.Size));
			if (natural.Misplaced != null)
				throw Unsupported (method, string.Format ("{0} has the structure type {1}, whose field {2} is not at the offset of its Objective-C encoding {3} (natural alignment {4})",
					what, type.FullName, natural.Misplaced, encoding, natural.Alignment));
			return encoding;
		}

		static string EncodeMembers (MethodBase method, Type type, string what)
		{
			if (type.IsGenericType || type.IsAutoLayout)
				throw Unsupported (method, string.Format ("{0} has the structure type {1}, which has no fixed layout", what, type.FullName));
			var fields = type.GetFields (BindingFlags.Instance | BindingFlags.Public | BindingFlags.NonPublic);
			// An explicit layout with every field at offset 0 is a union;
			// other explicit layouts have no encoding.
			bool union = type.IsExplicitLayout;
			if (union) {
				foreach (var field in fields) {
					if (Marshal.OffsetOf (type, field.Name) != IntPtr.Zero)
						throw Unsupported (method, string.Format ("{0} has the structure type {1}, whose explicit layout is not a union", what, type.FullName));
				}
			}
			var sb = new StringBuilder ();
			sb.Append (union ? '(' : '{').Append (type.Name).Append ('=');
			foreach (var field in fields) {
				Type ft = field.FieldType;
				if (ft.IsEnum)
					ft = Enum.GetUnderlyingType (ft);
				if (ft == typeof (bool) || ft == typeof (char) || ft == typeof (string) || !ft.IsValueType)
					throw Unsupported (method, string.Format ("{0} has the structure type {1}, whose field {2} is not blittable", what, type.FullName, field.Name));
				// A fixed buffer is an array of its elements, as the compiler
				// encodes a C array member, not the structure that holds it.
				var buffer = FixedBuffer (field);
				if (buffer != null) {
					sb.Append ('[').Append (buffer.Length).Append (EncodeValue (method, buffer.ElementType, what)).Append (']');
					continue;
				}
				sb.Append (EncodeValue (method, ft, what));
			}
			return sb.Append (union ? ')' : '}').ToString ();
		}

		static FixedBufferAttribute FixedBuffer (FieldInfo field)
		{
			var attributes = field.GetCustomAttributes (typeof (FixedBufferAttribute), false);
			return attributes.Length == 0 ? null : (FixedBufferAttribute) attributes [0];
		}

		// The layout a C compiler gives the encoding of a structure: each
		// member at the next multiple of its natural alignment, the size
		// rounded up to the largest alignment. `Misplaced` names the first
		// field whose managed offset is not its natural one.
		sealed class NaturalLayout {
			internal int Size;
			internal int Alignment = 1;
			internal string Misplaced;
		}

		static NaturalLayout LayOut (Type type)
		{
			var layout = new NaturalLayout ();
			int end = 0;
			foreach (var field in type.GetFields (BindingFlags.Instance | BindingFlags.Public | BindingFlags.NonPublic)) {
				int size, alignment;
				var buffer = FixedBuffer (field);
				if (buffer != null) {
					alignment = NaturalSize (buffer.ElementType);
					size = alignment * buffer.Length;
				} else {
					Type ft = field.FieldType.IsEnum ? Enum.GetUnderlyingType (field.FieldType) : field.FieldType;
					if (IsStructure (ft)) {
						NaturalLayout inner = LayOut (ft);
						size = inner.Size;
						alignment = inner.Alignment;
						if (inner.Misplaced != null && layout.Misplaced == null)
							layout.Misplaced = field.Name + "." + inner.Misplaced;
					} else {
						size = alignment = NaturalSize (ft);
					}
				}
				int at = type.IsExplicitLayout ? 0 : (end + alignment - 1) / alignment * alignment;
				if (layout.Misplaced == null && (int) Marshal.OffsetOf (type, field.Name) != at)
					layout.Misplaced = field.Name;
				end = Math.Max (end, at + size);
				layout.Alignment = Math.Max (layout.Alignment, alignment);
			}
			layout.Size = (end + layout.Alignment - 1) / layout.Alignment * layout.Alignment;
			return layout;
		}

		// The natural size (and alignment) of a scalar member; 8 for what the
		// encoder refuses anyway.
		static int NaturalSize (Type type)
		{
			switch (Type.GetTypeCode (type)) {
			case TypeCode.SByte: case TypeCode.Byte: case TypeCode.Boolean: return 1;
			case TypeCode.Int16: case TypeCode.UInt16: case TypeCode.Char: return 2;
			case TypeCode.Int32: case TypeCode.UInt32: case TypeCode.Single: return 4;
			}
			return 8;
		}

		// The convention's MEMORY class by the members: more than two
		// eightbytes, or a member that the managed layout puts off its natural
		// alignment (a packed structure; refused by the encoder, but never
		// taken for a register-returned one here).
		static bool ReturnedInMemory (Type type)
		{
			NaturalLayout natural = LayOut (type);
			return natural.Size > 16 || Marshal.SizeOf (type) > 16 || natural.Misplaced != null;
		}

		// [BindAs]: the value crosses as an object the host converts.
		static bool IsBound (ParameterInfo parameter)
		{
			return parameter.IsDefined (typeof (BindAsAttribute), false);
		}

		static int SlotSize (ParameterInfo parameter)
		{
			return IsBound (parameter) ? 8 : SlotSize (parameter.ParameterType);
		}

		static int SlotSize (Type type)
		{
			if (type.IsByRef || !type.IsValueType)
				return 8;
			if (type.IsEnum)
				type = Enum.GetUnderlyingType (type);
			int size = type == typeof (bool) || type == typeof (char) ? (type == typeof (bool) ? 1 : 2) : Marshal.SizeOf (type);
			return (size + 7) / 8 * 8;
		}

		static NotSupportedException Unsupported (MethodBase method, string reason)
		{
			return new NotSupportedException (string.Format ("Cannot export {0}.{1} to Objective-C: {2}.",
				method.DeclaringType.FullName, method.Name, reason));
		}
	}
}
