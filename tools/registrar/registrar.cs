// The registrar: reads the built binding assembly and writes its registration
// map as Objective-C++ source, with the function that fills the map's class
// handles at start-up and hands the map to the host, and the bridge classes
// of the binding's own types (bridge-classes.cs), static classes of the
// executable that the Objective-C runtime registers when the image loads.
//
// Usage: registrar.exe BINDING.dll OUTPUT.mm [SHIMS.dll]
//
// With SHIMS.dll it also writes the catching shims of the bridge classes'
// methods (shims.cs), which their trampolines then call.
//
// What gets a row:
// - class map: every non-generic NSObject subclass (NSObject first). A type
//   registered with [Register (name, true)] wraps a system class; any other
//   one is a class that generated code defines. Types nested in another type
//   form the last group of rows.
// - skipped map: a generic NSObject subclass registered for the same native
//   class as a non-generic one; that one's row serves it.
// - protocol-wrapper map: every interface with [Protocol] and a WrapperType.
// - token references: each of those types once, then the managed methods the
//   bridge classes' methods invoke (constructors, exported methods and
//   accessors, and NSObject's one conformsToProtocol: method).
//
// Token rows are assigned in class-map order first, and class rows follow the
// class hierarchy (a superclass before its subclasses), so sorting the class
// map by TokenId keeps both orders at once.
using System;
using System.Collections.Generic;
using System.IO;
using System.Reflection;
using System.Text;
using System.Text.RegularExpressions;

class RegistrarException : Exception {
	public RegistrarException (string format, params object [] args)
		: base (string.Format (format, args))
	{
	}
}

// One class-map row.
class ClassRow {
	public Type Type;
	public string NativeName;
	public bool IsWrapper; // a system class the binding wraps
	public bool IsNested;
	public uint TokenId;
}

class TokenRow {
	public MemberInfo Member;
	public int Token;
}

class Map {
	public string AssemblyName;
	public readonly List<ClassRow> Classes = new List<ClassRow> ();
	public int NestedCount;
	public readonly List<TokenRow> Tokens = new List<TokenRow> ();
	public readonly List<KeyValuePair<uint, int>> Skipped = new List<KeyValuePair<uint, int>> ();       // skipped type -> class row
	public readonly List<KeyValuePair<uint, uint>> ProtocolWrappers = new List<KeyValuePair<uint, uint>> (); // protocol -> wrapper
	public Bridge Bridge;
	readonly Dictionary<int, uint> ids = new Dictionary<int, uint> ();
	// Every class row by its type and by its native class name, whether or
	// not it is placed yet.
	readonly Dictionary<Type, ClassRow> by_type = new Dictionary<Type, ClassRow> ();
	readonly Dictionary<string, ClassRow> by_native_name = new Dictionary<string, ClassRow> (StringComparer.Ordinal);

	// The TokenId of a member, adding its row when new: each metadata token
	// has one row.
	public uint Add (MemberInfo member)
	{
		uint id;
		if (ids.TryGetValue (member.MetadataToken, out id))
			return id;
		id = (uint) Tokens.Count * 2 + 1;
		Tokens.Add (new TokenRow { Member = member, Token = member.MetadataToken });
		ids [member.MetadataToken] = id;
		return id;
	}

	public void AddOwner (ClassRow row)
	{
		by_type [row.Type] = row;
		by_native_name [row.NativeName] = row;
	}

	public ClassRow RowOf (Type type)
	{
		ClassRow row;
		return by_type.TryGetValue (type, out row) ? row : null;
	}

	// The row of the nearest base type that has one; a generic base is
	// served by the row registered for its native class.
	public ClassRow SuperclassRow (Type type)
	{
		for (Type b = type.BaseType; b != null; b = b.BaseType) {
			Type definition = b.IsGenericType ? b.GetGenericTypeDefinition () : b;
			ClassRow row = RowOf (definition);
			if (row == null && definition.IsGenericTypeDefinition)
				by_native_name.TryGetValue (Metadata.NativeName (definition), out row);
			if (row != null)
				return row;
		}
		return null;
	}
}

static class Registrar {
	static readonly Regex class_name_pattern = new Regex ("^[A-Za-z_][A-Za-z0-9_]*$");

	static int Main (string [] args)
	{
		if (args.Length != 2 && args.Length != 3) {
			Console.Error.WriteLine ("usage: registrar.exe BINDING.dll OUTPUT.mm [SHIMS.dll]");
			return 2;
		}
		KindTable.CheckAll ();
		try {
			Assembly assembly = Assembly.ReflectionOnlyLoadFrom (args [0]);
			Map map = Build (assembly);
			if (args.Length == 3)
				RegistrarShims.Build (map.Bridge, args [2]);
			string text = Emit (map, Path.GetFileName (args [0]));
			File.WriteAllText (args [1], text);
			return 0;
		} catch (RegistrarException e) {
			Console.Error.WriteLine ("registrar: error: {0}", e.Message);
			return 1;
		} catch (ReflectionTypeLoadException e) {
			foreach (var inner in e.LoaderExceptions)
				Console.Error.WriteLine ("registrar: error: {0}", inner.Message);
			return 1;
		}
	}

	static Map Build (Assembly assembly)
	{
		var map = new Map { AssemblyName = assembly.GetName ().Name };
		Type nsobject = assembly.GetType (Metadata.NSObjectName);
		if (nsobject == null)
			throw new RegistrarException ("{0} defines no {1}.", assembly.Location, Metadata.NSObjectName);

		Type [] types = assembly.GetTypes ();
		Array.Sort (types, (a, b) => a.MetadataToken.CompareTo (b.MetadataToken));

		var protocols = FindProtocols (types);
		var wrappers = new HashSet<Type> ();
		foreach (var pair in protocols)
			wrappers.Add (pair.Value);
		var skipped = ChooseOwners (map, GroupByNativeName (types, nsobject, wrappers));
		PlaceRows (map, types, nsobject);
		AssignTokens (map, skipped, protocols);
		map.Bridge = BridgeClasses.Plan (map, nsobject);

		map.Skipped.Sort ((a, b) => a.Key.CompareTo (b.Key));
		map.ProtocolWrappers.Sort ((a, b) => a.Key.CompareTo (b.Key)); // uint: unsigned order
		return map;
	}

	// Protocols with their wrappers; neither gets a class row.
	static List<KeyValuePair<Type, Type>> FindProtocols (Type [] types)
	{
		var protocols = new List<KeyValuePair<Type, Type>> ();
		foreach (var type in types) {
			CustomAttributeData protocol = Metadata.FindAttribute (type, Metadata.ProtocolAttributeName);
			if (protocol == null || !type.IsInterface)
				continue;
			var wrapper = (Type) Metadata.NamedArgument (protocol, "WrapperType");
			if (wrapper == null)
				continue;
			if (!wrapper.IsClass || wrapper.IsAbstract || !type.IsAssignableFrom (wrapper))
				throw new RegistrarException ("The wrapper type {0} of the protocol {1} must be a concrete class that implements it.", wrapper.FullName, type.FullName);
			protocols.Add (new KeyValuePair<Type, Type> (type, wrapper));
		}
		return protocols;
	}

	// NSObject subclasses by native class name, the names in the order of
	// their first type.
	static List<KeyValuePair<string, List<Type>>> GroupByNativeName (Type [] types, Type nsobject, HashSet<Type> wrappers)
	{
		var by_name = new Dictionary<string, List<Type>> (StringComparer.Ordinal);
		var groups = new List<KeyValuePair<string, List<Type>>> ();
		foreach (var type in types) {
			if (!type.IsClass || wrappers.Contains (type) || (type != nsobject && !type.IsSubclassOf (nsobject)))
				continue;
			string name = Metadata.NativeName (type);
			List<Type> list;
			if (!by_name.TryGetValue (name, out list)) {
				by_name [name] = list = new List<Type> ();
				groups.Add (new KeyValuePair<string, List<Type>> (name, list));
			}
			list.Add (type);
		}
		return groups;
	}

	// One row per native class name, for its one non-generic type; generic
	// types of the same name are served by that row (returned, to be
	// skipped-map rows).
	static List<KeyValuePair<Type, ClassRow>> ChooseOwners (Map map, List<KeyValuePair<string, List<Type>>> groups)
	{
		var skipped = new List<KeyValuePair<Type, ClassRow>> ();
		foreach (var group in groups) {
			string name = group.Key;
			ClassRow owner = null;
			foreach (var type in group.Value) {
				if (type.IsGenericTypeDefinition)
					continue;
				if (owner != null)
					throw new RegistrarException ("Both {0} and {1} are registered for the Objective-C class {2}.", owner.Type.FullName, type.FullName, name);
				if (!class_name_pattern.IsMatch (name))
					throw new RegistrarException ("{0} is registered for '{1}', which is not a valid Objective-C class name.", type.FullName, name);
				if (type.DeclaringType != null && type.DeclaringType.IsGenericType)
					throw new RegistrarException ("{0} is nested in a generic type; such types cannot have a class of their own.", type.FullName);
				owner = new ClassRow {
					Type = type,
					NativeName = name,
					IsWrapper = Metadata.IsWrapper (type),
					IsNested = type.IsNested,
				};
				map.AddOwner (owner);
			}
			foreach (var type in group.Value) {
				if (!type.IsGenericTypeDefinition)
					continue;
				if (owner == null)
					throw new RegistrarException ("The generic type {0} is registered for the Objective-C class {1}, which no non-generic type is registered for.", type.FullName, name);
				skipped.Add (new KeyValuePair<Type, ClassRow> (type, owner));
			}
		}
		return skipped;
	}

	// Class rows: the top-level group, NSObject first, then the nested
	// group; within each, every class after its superclass.
	static void PlaceRows (Map map, Type [] types, Type nsobject)
	{
		var placed = new HashSet<Type> ();
		Place (map, map.RowOf (nsobject), false, placed);
		foreach (var type in types) {
			ClassRow row = map.RowOf (type);
			if (row != null && !row.IsNested)
				Place (map, row, false, placed);
		}
		int top_count = map.Classes.Count;
		foreach (var type in types) {
			ClassRow row = map.RowOf (type);
			if (row != null && row.IsNested)
				Place (map, row, true, placed);
		}
		map.NestedCount = map.Classes.Count - top_count;
		CheckNestedTypeRows (map.Classes, top_count);
	}

	// Token rows in class-map order, so that the class map sorted by TokenId
	// keeps the order chosen above.
	static void AssignTokens (Map map, List<KeyValuePair<Type, ClassRow>> skipped, List<KeyValuePair<Type, Type>> protocols)
	{
		foreach (var row in map.Classes)
			row.TokenId = map.Add (row.Type);
		foreach (var pair in skipped)
			map.Skipped.Add (new KeyValuePair<uint, int> (map.Add (pair.Key), map.Classes.IndexOf (pair.Value)));
		foreach (var pair in protocols)
			map.Add (pair.Key);
		foreach (var pair in protocols)
			map.ProtocolWrappers.Add (new KeyValuePair<uint, uint> (map.Add (pair.Key), map.Add (pair.Value)));
	}

	// Appends `row` after its superclass's row (placing that first when it is
	// in the same group and not yet placed).
	static void Place (Map map, ClassRow row, bool nested, HashSet<Type> placed)
	{
		if (placed.Contains (row.Type))
			return;
		ClassRow super = map.SuperclassRow (row.Type);
		if (super != null && !placed.Contains (super.Type)) {
			if (super.IsNested && !nested)
				throw new RegistrarException ("The top-level class {0} derives from the nested class {1}, whose row would follow its own.", row.Type.FullName, super.Type.FullName);
			Place (map, super, nested, placed);
		}
		placed.Add (row.Type);
		map.Classes.Add (row);
	}

	// The nested group must come after every top-level type in the type
	// table, so that its TypeDef rows are the highest of the class map.
	static void CheckNestedTypeRows (List<ClassRow> rows, int top_count)
	{
		int top_max = 0;
		ClassRow last_top = null;
		for (int i = 0; i < top_count; i++) {
			if ((rows [i].Type.MetadataToken & 0xFFFFFF) > top_max) {
				top_max = rows [i].Type.MetadataToken & 0xFFFFFF;
				last_top = rows [i];
			}
		}
		for (int i = top_count; i < rows.Count; i++) {
			if ((rows [i].Type.MetadataToken & 0xFFFFFF) < top_max)
				throw new RegistrarException ("The nested type {0} comes before the top-level type {1} in the assembly's type table. Declare the binding's nested types in the last source file, in partial declarations of their containing types.",
					rows [i].Type.FullName, last_top.Type.FullName);
		}
	}

	// Output

	static string Emit (Map map, string source)
	{
		var s = new StringBuilder ();
		BridgeCounts counts = BridgeCounts.Of (map.Bridge);
		EmitSummary (s, map, source, counts);
		EmitIncludes (s, map);
		string assembly_symbol = "assembly_name_" + Regex.Replace (map.AssemblyName, "[^A-Za-z0-9_]", "_");
		s.AppendFormat ("static const char {0}[] = \"{1}\";\n", assembly_symbol, map.AssemblyName);
		s.AppendLine ();
		s.AppendLine ("extern \"C\" {");
		s.AppendLine ();
		s.AppendFormat ("const char *__brevane_registration_assemblies[] = {{{0}}};\n", assembly_symbol);
		s.AppendLine ();
		EmitTables (s, map, assembly_symbol);
		EmitRegistrationMap (s, map);
		EmitCreateClasses (s, map);
		counts.Emit (s);
		s.AppendLine ();
		BridgeCounts.EmitClassTable (s, map.Bridge);
		s.AppendLine ();
		s.AppendLine ("} // extern \"C\"");
		s.AppendLine ();
		BridgeClasses.Emit (s, map.Bridge);
		return s.ToString ();
	}

	// The figures of the map and the bridge classes, as the file's header.
	static void EmitSummary (StringBuilder s, Map map, string source, BridgeCounts counts)
	{
		int typedefs = 0, methoddefs = 0;
		foreach (var token in map.Tokens) {
			if ((uint) token.Token >> 24 == 0x02)
				typedefs++;
			else
				methoddefs++;
		}
		int wrapper_count = 0;
		foreach (var row in map.Classes) {
			if (row.IsWrapper)
				wrapper_count++;
		}
		s.AppendFormat ("// Generated by the registrar from {0}; do not edit.\n", source);
		s.AppendLine ("//");
		s.AppendFormat ("// {0} class rows: {1} system classes the binding wraps, {2} classes generated\n",
			map.Classes.Count, wrapper_count, map.Classes.Count - wrapper_count);
		s.AppendFormat ("// code defines ({0} of them nested types); {1} skipped types; {2} protocols.\n",
			map.NestedCount, map.Skipped.Count, map.ProtocolWrappers.Count);
		s.AppendFormat ("// {0} token rows: {1} types, {2} methods.\n", map.Tokens.Count, typedefs, methoddefs);
		s.AppendFormat ("// {0} bridge classes ({1} protocol models, {2} peer-carrying roots, {3} generated subclasses)\n",
			counts.Classes, counts.Models, counts.Roots, counts.Subclasses);
		s.AppendFormat ("// with {0} methods; {1} trampolines for {2} cache slots.\n", counts.Methods, counts.Trampolines, counts.CacheSlots);
	}

	// The runtime's headers, the headers of the roots' system superclasses,
	// and the host's.
	static void EmitIncludes (StringBuilder s, Map map)
	{
		s.AppendLine ("#include <objc/message.h>");
		s.AppendLine ("#include <objc/runtime.h>");
		s.AppendLine ();
		var headers = new SortedSet<string> (StringComparer.Ordinal) { "Foundation/NSObject.h" };
		foreach (var cls in map.Bridge.Classes) {
			if (cls.Kind == ClassKind.Root)
				headers.Add (BridgeClasses.RootSuperclasses [cls.Superclass]);
		}
		foreach (var header in headers)
			s.AppendFormat ("#import <{0}>\n", header);
		s.AppendLine ();
		s.AppendLine ("#include \"bridge-support.h\"");
		s.AppendLine ("#include \"registrar-generated.h\"");
		s.AppendLine ("#include \"runtime.h\"");
		s.AppendLine ();
	}

	// The four tables of rows. C++ has no empty arrays: an empty table gets
	// one zero row and count 0.
	static void EmitTables (StringBuilder s, Map map, string assembly_symbol)
	{
		s.AppendLine ("ClassMapEntry __brevane_class_map[] = {");
		for (int i = 0; i < map.Classes.Count; i++) {
			ClassRow row = map.Classes [i];
			s.AppendFormat ("  {{nullptr, {0}}}, // {1}: {2} ({3}{4})\n", Hex (row.TokenId), i, row.Type.FullName,
				row.IsWrapper ? "wraps " : "generated ", row.NativeName);
		}
		EndTable (s, map.Classes.Count, "  {nullptr, 0},");

		s.AppendLine ("const TokenReference __brevane_token_references[] = {");
		for (int i = 0; i < map.Tokens.Count; i++) {
			TokenRow token = map.Tokens [i];
			s.AppendFormat ("  {{{0}, 0x00000001, 0x{1}}}, // {2}: {3}\n", assembly_symbol, token.Token.ToString ("x8"), Hex ((uint) i * 2 + 1), Describe (token.Member));
		}
		EndTable (s, map.Tokens.Count, "  {nullptr, 0, 0},");

		s.AppendLine ("const SkippedTypeEntry __brevane_skipped_map[] = {");
		foreach (var pair in map.Skipped)
			s.AppendFormat ("  {{{0}, {1}}}, // {2} -> {3}\n", Hex (pair.Key), pair.Value, DescribeToken (map, pair.Key), map.Classes [pair.Value].Type.FullName);
		EndTable (s, map.Skipped.Count, "  {0, 0},");

		s.AppendLine ("const ProtocolWrapperEntry __brevane_protocol_wrapper_map[] = {");
		foreach (var pair in map.ProtocolWrappers)
			s.AppendFormat ("  {{{0}, {1}}}, // {2} -> {3}\n", Hex (pair.Key), Hex (pair.Value), DescribeToken (map, pair.Key), DescribeToken (map, pair.Value));
		EndTable (s, map.ProtocolWrappers.Count, "  {0, 0},");
	}

	static void EmitRegistrationMap (StringBuilder s, Map map)
	{
		s.AppendLine ("RegistrationMap __brevane_registration_map = {");
		s.AppendLine ("  __brevane_registration_assemblies,");
		s.AppendLine ("  __brevane_class_map,");
		s.AppendLine ("  __brevane_token_references,");
		s.AppendLine ("  __brevane_skipped_map,");
		s.AppendLine ("  __brevane_protocol_wrapper_map,");
		s.AppendLine ("  nullptr, // reserved_pointer_1");
		s.AppendLine ("  nullptr, // reserved_pointer_2");
		s.AppendLine ("  1,       // assembly_count");
		s.AppendFormat ("  {0}, // class_map_count\n", map.Classes.Count);
		s.AppendFormat ("  {0}, // nested_type_count\n", map.NestedCount);
		s.AppendFormat ("  {0}, // token_reference_count\n", map.Tokens.Count);
		s.AppendFormat ("  {0}, // skipped_map_count\n", map.Skipped.Count);
		s.AppendFormat ("  {0}, // protocol_wrapper_count\n", map.ProtocolWrappers.Count);
		s.AppendLine ("  0,       // reserved_count");
		s.AppendLine ("  0,       // padding");
		s.AppendLine ("};");
		s.AppendLine ();
	}

	static void EmitCreateClasses (StringBuilder s, Map map)
	{
		s.AppendLine ("void brevane_create_classes_Brevane_iOS(void)");
		s.AppendLine ("{");
		for (int i = 0; i < map.Classes.Count; i++)
			s.AppendFormat ("  __brevane_class_map[{0}].handle = objc_getClass(\"{1}\");\n", i, map.Classes [i].NativeName);
		s.AppendLine ("  brevane_add_registration_map(&__brevane_registration_map);");
		s.AppendLine ("}");
		s.AppendLine ();
	}

	// A TokenId or an index as a hex literal (the one form of both in the
	// output). Written apart: "{0:x}}" would end the format item inside its
	// format.
	internal static string Hex (uint value)
	{
		return "0x" + value.ToString ("x");
	}

	// Closes a table, with its one zero row when it has none.
	static void EndTable (StringBuilder s, int count, string zero_row)
	{
		if (count == 0)
			s.AppendLine (zero_row + " // no rows");
		s.AppendLine ("};");
		s.AppendLine ();
	}

	static string DescribeToken (Map map, uint id)
	{
		return Describe (map.Tokens [(int) (id / 2)].Member);
	}

	static string Describe (MemberInfo member)
	{
		var type = member as Type;
		if (type != null)
			return type.FullName;
		return member.DeclaringType.FullName + "::" + member.Name;
	}
}
