// What the registrar reads of the binding through reflection-only metadata:
// attributes by name, which managed types cross to native code as what, and
// the native class name of a type. Both the map (registrar.cs) and the
// bridge classes (bridge-classes.cs) read the binding through these alone.
using System;
using System.Reflection;

static class Metadata {
	internal const string RegisterAttributeName = "Foundation.RegisterAttribute";
	internal const string ProtocolAttributeName = "Foundation.ProtocolAttribute";
	internal const string ExportAttributeName = "Foundation.ExportAttribute";
	internal const string ModelAttributeName = "Foundation.ModelAttribute";
	internal const string BindAsAttributeName = "ObjCRuntime.BindAsAttribute";
	internal const string ReleaseAttributeName = "ObjCRuntime.ReleaseAttribute";
	internal const string NSObjectName = "Foundation.NSObject";

	internal const BindingFlags Declared = BindingFlags.DeclaredOnly | BindingFlags.Instance | BindingFlags.Static | BindingFlags.Public | BindingFlags.NonPublic;

	internal static CustomAttributeData FindAttribute (MemberInfo member, string name)
	{
		return Find (CustomAttributeData.GetCustomAttributes (member), name);
	}

	internal static CustomAttributeData FindAttribute (ParameterInfo parameter, string name)
	{
		return Find (CustomAttributeData.GetCustomAttributes (parameter), name);
	}

	static CustomAttributeData Find (System.Collections.Generic.IList<CustomAttributeData> attributes, string name)
	{
		foreach (var attribute in attributes) {
			if (attribute.AttributeType.FullName == name)
				return attribute;
		}
		return null;
	}

	internal static bool HasAttribute (MemberInfo member, string name)
	{
		return FindAttribute (member, name) != null;
	}

	// The value of a named argument (a property set in the attribute's use),
	// null when the use does not set it.
	internal static object NamedArgument (CustomAttributeData attribute, string name)
	{
		foreach (var argument in attribute.NamedArguments) {
			if (argument.MemberInfo.Name == name)
				return argument.TypedValue.Value;
		}
		return null;
	}

	// The selector of an [Export] use.
	internal static string ExportedSelector (CustomAttributeData export)
	{
		return (string) export.ConstructorArguments [0].Value;
	}

	// The [Register] name, else the full name with namespace dots and nesting
	// separators made '_'.
	internal static string NativeName (Type type)
	{
		CustomAttributeData register = FindAttribute (type, RegisterAttributeName);
		if (register != null && register.ConstructorArguments.Count > 0) {
			var name = register.ConstructorArguments [0].Value as string;
			if (!string.IsNullOrEmpty (name))
				return name;
		}
		return type.FullName.Replace ('.', '_').Replace ('+', '_');
	}

	// Registered with [Register (name, true)]: a system class the binding wraps.
	internal static bool IsWrapper (Type type)
	{
		CustomAttributeData register = FindAttribute (type, RegisterAttributeName);
		if (register == null)
			return false;
		if (register.ConstructorArguments.Count > 1)
			return (bool) register.ConstructorArguments [1].Value;
		object named = NamedArgument (register, "IsWrapper");
		return named != null && (bool) named;
	}

	internal static bool IsNSObject (Type type)
	{
		for (Type t = type; t != null; t = t.BaseType) {
			if (t.FullName == NSObjectName)
				return true;
		}
		return false;
	}

	internal static bool IsINativeObject (Type type)
	{
		if (type.FullName == "ObjCRuntime.INativeObject")
			return true;
		foreach (var iface in type.GetInterfaces ()) {
			if (iface.FullName == "ObjCRuntime.INativeObject")
				return true;
		}
		return false;
	}

	internal static bool IsDelegate (Type type)
	{
		return type.BaseType != null && type.BaseType.FullName == "System.MulticastDelegate";
	}
}
