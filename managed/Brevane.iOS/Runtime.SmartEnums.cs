// Smart enums: the native string of an enum value and the value of a native
// string, through the [Field] attributes of the enum's members.
using System;
using System.Collections.Generic;
using System.Reflection;
using Foundation;

namespace ObjCRuntime {

	public static partial class Runtime {
		sealed class SmartEnum {
			internal readonly Dictionary<ulong, NSString> Strings = new Dictionary<ulong, NSString> ();
			internal readonly Dictionary<string, object> Values = new Dictionary<string, object> (StringComparer.Ordinal);
		}

		static readonly object smart_enums_lock = new object ();
		// Strong: the native strings handed out stay alive, as the platform's
		// string constants do, so callers need not retain them.
		// Made on first use, under smart_enums_lock: its key's default comparer
		// is made through reflection, which a launch need not pay for.
		static Dictionary<Type, SmartEnum> smart_enums_table;
		static Dictionary<Type, SmartEnum> smart_enums => smart_enums_table ?? (smart_enums_table = new Dictionary<Type, SmartEnum> ());

		static SmartEnum GetSmartEnum (Type type)
		{
			if (type == null)
				throw new ArgumentNullException (nameof (type));
			if (!type.IsEnum)
				throw new ArgumentException (string.Format ("The type {0} is not an enum.", type.FullName), nameof (type));
			lock (smart_enums_lock) {
				SmartEnum table;
				if (smart_enums.TryGetValue (type, out table))
					return table;
				table = new SmartEnum ();
				foreach (var field in type.GetFields (BindingFlags.Public | BindingFlags.Static)) {
					var attribute = (FieldAttribute) Attribute.GetCustomAttribute (field, typeof (FieldAttribute), false);
					if (attribute == null || attribute.Value == null)
						continue;
					object value = field.GetValue (null);
					ulong key = ToKey (value);
					if (!table.Strings.ContainsKey (key))
						table.Strings [key] = new NSString (attribute.Value);
					if (!table.Values.ContainsKey (attribute.Value))
						table.Values [attribute.Value] = value;
				}
				smart_enums [type] = table;
				return table;
			}
		}

		// Every underlying type fits in 64 bits; signed values keep their bits.
		static ulong ToKey (object value)
		{
			switch (Type.GetTypeCode (Enum.GetUnderlyingType (value.GetType ()))) {
			case TypeCode.SByte:
			case TypeCode.Int16:
			case TypeCode.Int32:
			case TypeCode.Int64:
				return unchecked ((ulong) Convert.ToInt64 (value));
			default:
				return Convert.ToUInt64 (value);
			}
		}

		static IntPtr ConvertSmartEnumToNSStringCore (uint value)
		{
			object boxed = GetGCHandleTarget (value);
			if (boxed == null)
				throw new ArgumentNullException (nameof (value));
			Type type = boxed.GetType ();
			NSString result;
			if (!GetSmartEnum (type).Strings.TryGetValue (ToKey (boxed), out result))
				throw new NotSupportedException (string.Format (
					"The value {0} of the enum {1} has no native string.", boxed, type.FullName));
			return result.Handle;
		}

		static uint ConvertNSStringToSmartEnumCore (IntPtr nsstring, IntPtr type)
		{
			var enum_type = ObjectWrapper.Convert (type) as Type;
			SmartEnum table = GetSmartEnum (enum_type);
			string text = NSString.FromHandle (nsstring);
			if (text == null)
				throw new ArgumentNullException (nameof (nsstring));
			object value;
			if (!table.Values.TryGetValue (text, out value))
				throw new NotSupportedException (string.Format (
					"The native string '{0}' stands for no value of the enum {1}.", text, enum_type.FullName));
			return AllocGCHandle (value);
		}
	}
}
