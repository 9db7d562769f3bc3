// The Objective-C classes that generated code defines for the binding's own
// types, and the per-signature trampolines their methods call.
//
// Three kinds of class:
// - protocol models ([Model]): plain NSObject subclasses that adopt their
//   protocols, with initializers only; not user types.
// - peer-carrying roots: a generated class over a system class. Its objects
//   keep the peer's GC-handle word in the instance variable
//   __monoObjectGCHandle, and retain and release run through the host's
//   trampolines.
// - generated subclasses of a root, which inherit all of that.
//
// Every method that reaches managed code is a short function that hands its
// arguments, its cache slot and the TokenId of its managed method to a
// trampoline. Methods whose native signature and conversions are the same
// share one trampoline.
using System;
using System.Collections.Generic;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Text;

// The values are the kind codes of __brevane_bridge_classes
// (BrevaneBridgeModel, BrevaneBridgeRoot, BrevaneBridgeSubclass in
// registrar-generated.h).
enum ClassKind {
	Model = 0,    // protocol model
	Root = 1,     // peer-carrying root
	Subclass = 2, // generated subclass
}

// How one parameter crosses into managed code; each kind's conversion in
// the trampoline is its row of ParameterConversion.
enum ParameterKind {
	Value,    // a scalar or structure: its address
	Pointer,  // a pointer to a scalar or structure: the pointer itself
	Object,   // an NSObject: its peer
	String,   // an NSString: a managed copy
	Array,    // an NSArray: a managed array (Extra: its elements' kind)
	Protocol, // an object known by a protocol (Extra: "wrapper type|interface type")
	INative,  // another INativeObject
	Block,    // a block: a delegate
	Selector,
	Class,
	ByRef,    // id *: the peer of the current object, written back after the call
	Out,      // id *: null in, written back after the call
	BindAs,   // an NSNumber, NSValue or NSString (Extra: the bind-as kind)
}

class ParameterPlan {
	public ParameterKind Kind;
	public string NativeType; // the C type of the trampoline's parameter
	public string ObjCType;   // the type in the method's declaration
	public string Extra = ""; // array element kind; protocol wrapper and interface names; bind-as kind
}

// How a result goes back to native code; each kind's conversion is its row
// of ResultConversion.
enum ReturnKind {
	Void,
	Bool,     // reduced to its lowest bit
	Value,    // a scalar or structure, copied out of its box
	Object,   // retained and autoreleased
	Retained, // [Release]: retained, the caller takes the reference
	INative,
	String,
	BindAs,   // Extra: the bind-as kind
	Block,
	Self,     // a constructor: the native receiver
}

class ReturnPlan {
	public ReturnKind Kind;
	public string NativeType;
	public string Extra = "";
}

// A trampoline's key names each kind in lower case ("inative", "byref").
static class KindNames {
	public static string Of (Enum kind)
	{
		return kind.ToString ().ToLowerInvariant ();
	}
}

// The trampoline's step for each parameter kind, one row per kind in the
// enum's order (KindTable checks it when the registrar starts, in the build).
class ParameterConversion {
	public readonly ParameterKind Kind;
	public readonly bool CanFail;    // a failure check follows the conversion
	public readonly bool WritesBack; // the value goes back through the pointer after the call
	readonly Func<int, ParameterPlan, string> statement; // sets arg_ptrs[i]

	ParameterConversion (ParameterKind kind, bool can_fail, bool writes_back, Func<int, ParameterPlan, string> statement)
	{
		Kind = kind;
		CanFail = can_fail;
		WritesBack = writes_back;
		this.statement = statement;
	}

	public string Statement (int i, ParameterPlan p)
	{
		return statement (i, p);
	}

	static string Line (string format, params object [] args)
	{
		return "    " + string.Format (format, args) + "\n";
	}

	static string ByRef (int i, bool out_parameter)
	{
		return Line ("MonoObject *byref{0} = bridge_byref_argument(p{0}, {1}, managed_method, {0}, call);", i, out_parameter ? "true" : "false") +
			Line ("arg_ptrs[{0}] = &byref{0};", i);
	}

	static readonly ParameterConversion [] rows = {
		new ParameterConversion (ParameterKind.Value, false, false, (i, p) => Line ("arg_ptrs[{0}] = &p{0};", i)),
		new ParameterConversion (ParameterKind.Pointer, false, false, (i, p) => Line ("arg_ptrs[{0}] = p{0};", i)),
		new ParameterConversion (ParameterKind.Object, true, false, (i, p) => Line ("arg_ptrs[{0}] = bridge_object_argument(p{0}, managed_method, {0}, call);", i)),
		new ParameterConversion (ParameterKind.String, false, false, (i, p) => Line ("arg_ptrs[{0}] = bridge_string_argument(p{0});", i)),
		new ParameterConversion (ParameterKind.Array, true, false, (i, p) => Line ("arg_ptrs[{0}] = bridge_array_argument(p{0}, managed_method, {0}, call);", i)),
		new ParameterConversion (ParameterKind.Protocol, true, false, (i, p) => {
			string [] names = p.Extra.Split ('|');
			return Line ("arg_ptrs[{0}] = bridge_protocol_argument(p{0}, \"{1}\", \"{2}\", call);", i, names [0], names [1]);
		}),
		new ParameterConversion (ParameterKind.INative, true, false, (i, p) => Line ("arg_ptrs[{0}] = bridge_inative_argument(p{0}, managed_method, {0}, call);", i)),
		new ParameterConversion (ParameterKind.Block, true, false, (i, p) => Line ("arg_ptrs[{0}] = bridge_block_argument(p{0}, managed_method, {0}, call);", i)),
		new ParameterConversion (ParameterKind.Selector, true, false, (i, p) => Line ("arg_ptrs[{0}] = bridge_selector_argument(p{0}, call);", i)),
		new ParameterConversion (ParameterKind.Class, true, false, (i, p) => Line ("arg_ptrs[{0}] = bridge_class_argument(p{0}, call);", i)),
		new ParameterConversion (ParameterKind.ByRef, true, true, (i, p) => ByRef (i, false)),
		new ParameterConversion (ParameterKind.Out, true, true, (i, p) => ByRef (i, true)),
		new ParameterConversion (ParameterKind.BindAs, true, false, (i, p) => Line ("arg_ptrs[{0}] = bridge_bindas_argument(p{0}, {1}, managed_method, {0}, call);", i, BridgeClasses.BindAsEnum (p.Extra))),
	};

	public static void CheckTable ()
	{
		KindTable.Check (rows, r => r.Kind);
	}

	public static ParameterConversion Of (ParameterKind kind)
	{
		return rows [(int) kind];
	}
}

// How each result kind reaches the caller, one row per kind in the enum's
// order: the trampoline's statement that sets rv (none for a trampoline
// without a result), and the method's return of the trampoline's value.
class ResultConversion {
	public readonly ReturnKind Kind;
	public readonly bool HasResult;  // the trampoline returns rv
	public readonly bool BoxedHere;  // a value in a box of the trampoline's frame
	readonly Func<ReturnPlan, string> statement;
	public readonly string MethodReturn; // {0}: the trampoline call; null for a constructor's own

	ResultConversion (ReturnKind kind, bool has_result, bool boxed_here, Func<ReturnPlan, string> statement, string method_return)
	{
		Kind = kind;
		HasResult = has_result;
		BoxedHere = boxed_here;
		this.statement = statement;
		MethodReturn = method_return;
	}

	public string Statement (ReturnPlan r)
	{
		return "    rv = " + statement (r) + ";\n";
	}

	const string Returns = "  return {0};\n";

	static readonly ResultConversion [] rows = {
		new ResultConversion (ReturnKind.Void, false, false, null, "  {0};\n"),
		new ResultConversion (ReturnKind.Bool, true, true, r => "(*static_cast<uint8_t *>(boxed_value_of(retval))) & 1", "  return {0} & 1;\n"),
		new ResultConversion (ReturnKind.Value, true, true, r => string.Format ("*static_cast<{0} *>(boxed_value_of(retval))", r.NativeType), Returns),
		new ResultConversion (ReturnKind.Object, true, false, r => "bridge_object_result(retval, false)", Returns),
		new ResultConversion (ReturnKind.Retained, true, false, r => "bridge_object_result(retval, true)", Returns),
		new ResultConversion (ReturnKind.INative, true, false,
			r => r.NativeType == "id" ? "bridge_inative_result(retval, call)" : "static_cast<" + r.NativeType + ">(bridge_inative_result(retval, call))", Returns),
		new ResultConversion (ReturnKind.String, true, false, r => "bridge_string_result(retval)", Returns),
		new ResultConversion (ReturnKind.BindAs, true, false, r => string.Format ("bridge_bindas_result(retval, {0}, managed_method, call)", BridgeClasses.BindAsEnum (r.Extra)), Returns),
		new ResultConversion (ReturnKind.Block, true, false, r => "bridge_block_result(retval, managed_method, call)", Returns),
		new ResultConversion (ReturnKind.Self, false, false, null, null),
	};

	public static void CheckTable ()
	{
		KindTable.Check (rows, r => r.Kind);
	}

	public static ResultConversion Of (ReturnKind kind)
	{
		return rows [(int) kind];
	}
}

// The roots' own methods, which no managed method implements.
enum FixedMethod {
	Release,
	Retain,
	GetGCHandle,
	SetGCHandle,
}

class FixedMethodRow {
	public readonly FixedMethod Kind;
	public readonly string Selector;
	public readonly string Definition;

	public FixedMethodRow (FixedMethod kind, string selector, string definition)
	{
		Kind = kind;
		Selector = selector;
		Definition = definition;
	}

	// In the order the roots define them.
	public static readonly FixedMethodRow [] Rows = {
		new FixedMethodRow (FixedMethod.Release, "release", "- (oneway void)release\n{\n  brevane_release_trampoline(self, _cmd);\n}"),
		new FixedMethodRow (FixedMethod.Retain, "retain", "- (id)retain\n{\n  return brevane_retain_trampoline(self, _cmd);\n}"),
		new FixedMethodRow (FixedMethod.GetGCHandle, "brevaneGetGCHandle", "- (int32_t)brevaneGetGCHandle\n{\n  return __monoObjectGCHandle.gc_handle;\n}"),
		new FixedMethodRow (FixedMethod.SetGCHandle, "brevaneSetGCHandle:",
			"- (void)brevaneSetGCHandle:(int32_t)word\n{\n  __monoObjectGCHandle.gc_handle = word;\n  __monoObjectGCHandle.native_object = self;\n}"),
	};

	public static void CheckTable ()
	{
		KindTable.Check (Rows, r => r.Kind);
	}
}

static class KindTable {
	// Every table of kinds, checked before the registrar reads the binding.
	public static void CheckAll ()
	{
		ParameterConversion.CheckTable ();
		ResultConversion.CheckTable ();
		FixedMethodRow.CheckTable ();
	}

	// Row i is the row of kind i, and every kind has one: a kind added
	// without its row stops the registrar, and so the build, whatever the
	// binding uses.
	public static void Check<TRow, TKind> (TRow [] rows, Func<TRow, TKind> kind_of) where TKind : struct
	{
		Array kinds = Enum.GetValues (typeof (TKind));
		if (rows.Length != kinds.Length)
			throw new InvalidOperationException (string.Format ("{0} has {1} rows for {2} kinds.", typeof (TRow).Name, rows.Length, kinds.Length));
		for (int i = 0; i < rows.Length; i++) {
			if (Convert.ToInt32 (kind_of (rows [i])) != i)
				throw new InvalidOperationException (string.Format ("{0}: row {1} is the row of {2}.", typeof (TRow).Name, i, kind_of (rows [i])));
		}
	}
}

class Trampoline {
	public int Number;
	public string Key;
	public bool IsConstructor;
	public bool IsStatic;
	public ParameterPlan [] Parameters;
	public ReturnPlan Return;
	public int Uses;
}

class BridgeMethod {
	public string Selector;
	public MethodBase Method; // null for the reference-counting and GC-handle methods
	public bool IsStatic;
	public bool IsConstructor;
	public uint TokenId;
	public Trampoline Trampoline;
	public string [] ObjCTypes; // the parameters' types in the method's declaration, which sharing leaves alone
	public FixedMethod? Fixed; // the root's own methods: no trampoline, no managed method
	public int ShimToken;      // of its shim in the registrar's shim assembly; 0: none
}

class BridgeClass {
	public ClassRow Row;
	public ClassKind Kind;
	public string Superclass;
	public readonly List<string> Protocols = new List<string> ();
	public readonly List<string> Properties = new List<string> (); // declarations
	public readonly List<string> PropertyNames = new List<string> ();
	public readonly List<BridgeMethod> Methods = new List<BridgeMethod> ();
}

class Bridge {
	public readonly List<BridgeClass> Classes = new List<BridgeClass> ();
	public readonly List<Trampoline> Trampolines = new List<Trampoline> ();
	public readonly Dictionary<string, Trampoline> TrampolinesByKey = new Dictionary<string, Trampoline> (StringComparer.Ordinal);
	public readonly Dictionary<string, string> Structures = new Dictionary<string, string> (StringComparer.Ordinal);
	public readonly List<string> StructureOrder = new List<string> (); // each after the structures of its fields
	public readonly SortedSet<string> DeclaredProtocols = new SortedSet<string> (StringComparer.Ordinal);
	public string ShimsFile = ""; // the shim assembly's file name and module id; empty: none made
	public string ShimsMvid = "";
}

static class BridgeClasses {
	// System classes a root may derive from, and the header that declares each.
	internal static readonly Dictionary<string, string> RootSuperclasses = new Dictionary<string, string> (StringComparer.Ordinal) {
		{ "NSObject", "Foundation/NSObject.h" },
		{ "CIFilter", "CoreImage/CIFilter.h" },
	};

	// Protocols the included headers already declare.
	static readonly HashSet<string> header_protocols = new HashSet<string> (StringComparer.Ordinal) {
		"NSObject", "NSCopying", "NSMutableCopying", "NSCoding", "NSSecureCoding", "NSDiscardableContent",
	};

	// Decides the classes and their methods, adding the TokenIds of the
	// managed methods they invoke to the map.
	internal static Bridge Plan (Map map, Type nsobject)
	{
		var bridge = new Bridge ();
		var kinds = new Dictionary<ClassRow, BridgeClass> ();

		MethodInfo conforms = FindConformsToProtocol (nsobject);
		foreach (var row in map.Classes) {
			if (row.IsWrapper)
				continue;
			var cls = new BridgeClass { Row = row };
			ClassRow super = map.SuperclassRow (row.Type);
			if (super == null)
				throw new RegistrarException ("The generated class {0} has no registered superclass.", row.NativeName);
			cls.Superclass = super.NativeName;
			if (Metadata.HasAttribute (row.Type, Metadata.ModelAttributeName)) {
				if (!super.IsWrapper || super.NativeName != "NSObject")
					throw new RegistrarException ("The protocol model {0} must derive from NSObject itself.", row.Type.FullName);
				cls.Kind = ClassKind.Model;
			} else if (super.IsWrapper) {
				if (!RootSuperclasses.ContainsKey (super.NativeName))
					throw new RegistrarException ("The generated class {0} derives from the system class {1}, which has no native declaration here (supported: {2}).",
						row.NativeName, super.NativeName, string.Join (", ", RootSuperclasses.Keys));
				cls.Kind = ClassKind.Root;
			} else {
				BridgeClass parent;
				if (!kinds.TryGetValue (super, out parent) || parent.Kind == ClassKind.Model)
					throw new RegistrarException ("The generated class {0} derives from the protocol model {1}; subclasses of models are registered at run time.",
						row.NativeName, super.NativeName);
				cls.Kind = ClassKind.Subclass;
			}
			kinds [row] = cls;
			bridge.Classes.Add (cls);

			AddProtocols (bridge, cls);
			AddInitializers (bridge, map, cls);
			if (cls.Kind == ClassKind.Root) {
				foreach (var row_of_fixed in FixedMethodRow.Rows)
					cls.Methods.Add (new BridgeMethod { Selector = row_of_fixed.Selector, Fixed = row_of_fixed.Kind });
				if (conforms != null)
					AddMethod (bridge, map, cls, "conformsToProtocol:", conforms);
			}
			if (cls.Kind != ClassKind.Model)
				AddExports (bridge, map, cls);
		}
		return bridge;
	}

	static MethodInfo FindConformsToProtocol (Type nsobject)
	{
		foreach (var method in nsobject.GetMethods (Metadata.Declared)) {
			CustomAttributeData export = Metadata.FindAttribute (method, Metadata.ExportAttributeName);
			if (export != null && Metadata.ExportedSelector (export) == "conformsToProtocol:")
				return method;
		}
		return null;
	}

	static void AddProtocols (Bridge bridge, BridgeClass cls)
	{
		Type [] interfaces = cls.Row.Type.GetInterfaces ();
		Array.Sort (interfaces, (a, b) => a.MetadataToken.CompareTo (b.MetadataToken));
		foreach (var iface in interfaces) {
			CustomAttributeData protocol = Metadata.FindAttribute (iface, Metadata.ProtocolAttributeName);
			if (protocol == null)
				continue;
			var name = Metadata.NamedArgument (protocol, "Name") as string ?? iface.Name;
			cls.Protocols.Add (name);
			if (!header_protocols.Contains (name))
				bridge.DeclaredProtocols.Add (name);
			foreach (var property in iface.GetProperties ()) {
				CustomAttributeData export = Metadata.FindAttribute (property, Metadata.ExportAttributeName);
				if (export == null)
					continue;
				var selector = Metadata.ExportedSelector (export);
				if (cls.PropertyNames.Contains (selector))
					continue;
				string type = ObjCTypeOf (bridge, property.PropertyType, property.Name);
				cls.PropertyNames.Add (selector);
				cls.Properties.Add (string.Format ("@property (nonatomic{0}) {1} {2};", property.CanWrite ? "" : ", readonly", type, selector));
			}
		}
	}

	// init for the public default constructor or an [Export ("init")] one;
	// initWithCoder: and the other exported constructors.
	static void AddInitializers (Bridge bridge, Map map, BridgeClass cls)
	{
		Type type = cls.Row.Type;
		bool has_init = false;
		foreach (var ctor in type.GetConstructors (BindingFlags.DeclaredOnly | BindingFlags.Instance | BindingFlags.Public | BindingFlags.NonPublic)) {
			CustomAttributeData export = Metadata.FindAttribute (ctor, Metadata.ExportAttributeName);
			if (export == null)
				continue;
			var selector = Metadata.ExportedSelector (export);
			has_init |= selector == "init";
			AddMethod (bridge, map, cls, selector, ctor);
		}
		if (has_init || type.IsAbstract)
			return;
		ConstructorInfo fallback = type.GetConstructor (BindingFlags.Instance | BindingFlags.Public, null, Type.EmptyTypes, null);
		if (fallback == null)
			return;
		AddMethod (bridge, map, cls, "init", fallback);
		// init before the other initializers.
		BridgeMethod init = cls.Methods [cls.Methods.Count - 1];
		cls.Methods.RemoveAt (cls.Methods.Count - 1);
		cls.Methods.Insert (0, init);
	}

	static void AddExports (Bridge bridge, Map map, BridgeClass cls)
	{
		var exports = new List<KeyValuePair<string, MethodBase>> ();
		foreach (var method in cls.Row.Type.GetMethods (Metadata.Declared)) {
			if (method.IsSpecialName)
				continue;
			CustomAttributeData export = Metadata.FindAttribute (method, Metadata.ExportAttributeName);
			if (export != null)
				exports.Add (new KeyValuePair<string, MethodBase> (Metadata.ExportedSelector (export), method));
		}
		foreach (var property in cls.Row.Type.GetProperties (Metadata.Declared)) {
			CustomAttributeData export = Metadata.FindAttribute (property, Metadata.ExportAttributeName);
			if (export == null)
				continue;
			var selector = Metadata.ExportedSelector (export);
			MethodInfo getter = property.GetGetMethod (true), setter = property.GetSetMethod (true);
			if (getter != null)
				exports.Add (new KeyValuePair<string, MethodBase> (selector, getter));
			if (setter != null)
				exports.Add (new KeyValuePair<string, MethodBase> (SetterSelector (selector), setter));
		}
		exports.Sort ((a, b) => a.Value.MetadataToken.CompareTo (b.Value.MetadataToken));
		foreach (var pair in exports)
			AddMethod (bridge, map, cls, pair.Key, pair.Value);
	}

	static string SetterSelector (string getter)
	{
		return "set" + char.ToUpperInvariant (getter [0]) + getter.Substring (1) + ":";
	}

	static void AddMethod (Bridge bridge, Map map, BridgeClass cls, string selector, MethodBase method)
	{
		int colons = selector.Count (c => c == ':');
		if (colons != method.GetParameters ().Length)
			throw new RegistrarException ("The selector {0} takes {1} argument(s), but {2}.{3} has {4} parameter(s).",
				selector, colons, method.DeclaringType.FullName, method.Name, method.GetParameters ().Length);
		foreach (var existing in cls.Methods) {
			if (existing.Selector == selector && existing.IsStatic == method.IsStatic)
				throw new RegistrarException ("{0} exports the selector {1} twice.", cls.Row.Type.FullName, selector);
		}
		var m = new BridgeMethod {
			Selector = selector,
			Method = method,
			IsStatic = method.IsStatic,
			IsConstructor = method is ConstructorInfo,
			TokenId = map.Add (method),
		};
		m.Trampoline = TrampolineFor (bridge, m);
		m.Trampoline.Uses++;
		cls.Methods.Add (m);
	}

	static Trampoline TrampolineFor (Bridge bridge, BridgeMethod m)
	{
		ParameterInfo [] parameters = m.Method.GetParameters ();
		var plans = new ParameterPlan [parameters.Length];
		for (int i = 0; i < parameters.Length; i++)
			plans [i] = PlanParameter (bridge, m.Method, parameters [i]);
		if (m.Selector == "conformsToProtocol:" && plans.Length == 1)
			plans [0].ObjCType = "Protocol *";
		m.ObjCTypes = plans.Select (p => p.ObjCType).ToArray ();
		ReturnPlan result = m.IsConstructor ? new ReturnPlan { Kind = ReturnKind.Self, NativeType = "id" } : PlanReturn (bridge, (MethodInfo) m.Method);

		var key = new StringBuilder ();
		key.Append (m.IsConstructor ? "ctor" : m.IsStatic ? "static" : "instance");
		key.Append ('|').Append (KindNames.Of (result.Kind)).Append (':').Append (result.NativeType).Append (':').Append (result.Extra);
		foreach (var p in plans)
			key.Append ('|').Append (KindNames.Of (p.Kind)).Append (':').Append (p.NativeType).Append (':').Append (p.Extra);
		Trampoline t;
		if (bridge.TrampolinesByKey.TryGetValue (key.ToString (), out t))
			return t;
		t = new Trampoline {
			Number = bridge.Trampolines.Count + 1,
			Key = key.ToString (),
			IsConstructor = m.IsConstructor,
			IsStatic = m.IsStatic,
			Parameters = plans,
			Return = result,
		};
		bridge.Trampolines.Add (t);
		bridge.TrampolinesByKey [t.Key] = t;
		return t;
	}

	static string Where (MethodBase method)
	{
		return method.DeclaringType.FullName + "." + method.Name;
	}

	static ParameterPlan PlanParameter (Bridge bridge, MethodBase method, ParameterInfo parameter)
	{
		Type type = parameter.ParameterType;
		CustomAttributeData bindas = Metadata.FindAttribute (parameter, Metadata.BindAsAttributeName);
		if (bindas != null) {
			if (type.IsByRef)
				throw new RegistrarException ("{0}: the [BindAs] parameter '{1}' cannot be passed by reference.", Where (method), parameter.Name);
			return new ParameterPlan { Kind = ParameterKind.BindAs, NativeType = "id", ObjCType = "id", Extra = BindAsKind (method, (Type) bindas.ConstructorArguments [0].Value) };
		}
		if (type.IsByRef) {
			Type element = type.GetElementType ();
			if (Metadata.IsNSObject (element))
				return new ParameterPlan { Kind = parameter.IsOut ? ParameterKind.Out : ParameterKind.ByRef, NativeType = "id *", ObjCType = "id *" };
			if (element.IsValueType) {
				string c = ValueType (bridge, element, method);
				return new ParameterPlan { Kind = ParameterKind.Pointer, NativeType = c + " *", ObjCType = c + " *" };
			}
			throw new RegistrarException ("{0}: the parameter '{1}' is passed by reference and is neither an NSObject nor a value type.", Where (method), parameter.Name);
		}
		return PlanValue (bridge, method, type, parameter.Name);
	}

	static ParameterPlan PlanValue (Bridge bridge, MethodBase method, Type type, string name)
	{
		if (type.FullName == "System.String")
			return new ParameterPlan { Kind = ParameterKind.String, NativeType = "id", ObjCType = "NSString *" };
		if (type.IsArray) {
			Type element = type.GetElementType ();
			string kind;
			if (element.FullName == "System.String")
				kind = "string";
			else if (Metadata.IsNSObject (element))
				kind = "object";
			else if (element.IsInterface && Metadata.IsINativeObject (element))
				kind = "inative";
			else
				throw new RegistrarException ("{0}: the parameter '{1}' is an array of {2}, which no NSArray converts to.", Where (method), name, element.FullName);
			return new ParameterPlan { Kind = ParameterKind.Array, NativeType = "id", ObjCType = "NSArray *", Extra = kind };
		}
		if (Metadata.IsNSObject (type))
			return new ParameterPlan { Kind = ParameterKind.Object, NativeType = "id", ObjCType = "id" };
		if (type.IsInterface) {
			CustomAttributeData protocol = Metadata.FindAttribute (type, Metadata.ProtocolAttributeName);
			var wrapper = protocol == null ? null : Metadata.NamedArgument (protocol, "WrapperType") as Type;
			if (wrapper == null)
				throw new RegistrarException ("{0}: the parameter '{1}' is the interface {2}, which is no protocol with a wrapper type.", Where (method), name, type.FullName);
			string assembly = type.Assembly.GetName ().Name;
			return new ParameterPlan {
				Kind = ParameterKind.Protocol, NativeType = "id", ObjCType = "id",
				Extra = wrapper.FullName + ", " + assembly + "|" + type.FullName + ", " + assembly,
			};
		}
		if (Metadata.IsDelegate (type))
			return new ParameterPlan { Kind = ParameterKind.Block, NativeType = "id", ObjCType = "id" };
		if (type.FullName == "ObjCRuntime.Selector")
			return new ParameterPlan { Kind = ParameterKind.Selector, NativeType = "SEL", ObjCType = "SEL" };
		if (type.FullName == "ObjCRuntime.Class")
			return new ParameterPlan { Kind = ParameterKind.Class, NativeType = "Class", ObjCType = "Class" };
		if (!type.IsValueType && Metadata.IsINativeObject (type))
			return new ParameterPlan { Kind = ParameterKind.INative, NativeType = "id", ObjCType = "id" };
		if (type.IsValueType) {
			string c = ValueType (bridge, type, method);
			return new ParameterPlan { Kind = ParameterKind.Value, NativeType = c, ObjCType = c };
		}
		throw new RegistrarException ("{0}: the parameter '{1}' of type {2} has no native form.", Where (method), name, type.FullName);
	}

	static ReturnPlan PlanReturn (Bridge bridge, MethodInfo method)
	{
		Type type = method.ReturnType;
		if (type.FullName == "System.Void")
			return new ReturnPlan { Kind = ReturnKind.Void, NativeType = "void" };
		CustomAttributeData bindas = Metadata.FindAttribute (method.ReturnParameter, Metadata.BindAsAttributeName);
		if (bindas != null)
			return new ReturnPlan { Kind = ReturnKind.BindAs, NativeType = "id", Extra = BindAsKind (method, (Type) bindas.ConstructorArguments [0].Value) };
		if (type.IsByRef)
			throw new RegistrarException ("{0}: results returned by reference have no native form.", Where (method));
		if (type.FullName == "System.String")
			return new ReturnPlan { Kind = ReturnKind.String, NativeType = "id" };
		if (Metadata.IsNSObject (type)) {
			bool release = Metadata.FindAttribute (method.ReturnParameter, Metadata.ReleaseAttributeName) != null;
			return new ReturnPlan { Kind = release ? ReturnKind.Retained : ReturnKind.Object, NativeType = "id" };
		}
		if (Metadata.IsDelegate (type))
			return new ReturnPlan { Kind = ReturnKind.Block, NativeType = "id" };
		if (!type.IsValueType && Metadata.IsINativeObject (type))
			return new ReturnPlan { Kind = ReturnKind.INative, NativeType = type.FullName == "ObjCRuntime.Class" ? "Class" : "id" };
		if (type.IsValueType) {
			string c = ValueType (bridge, type, method);
			return new ReturnPlan { Kind = c == "BOOL" ? ReturnKind.Bool : ReturnKind.Value, NativeType = c };
		}
		throw new RegistrarException ("{0}: a result of type {1} has no native form.", Where (method), type.FullName);
	}

	// NSNumber, NSValue or NSString, with "[]" for arrays of them.
	static string BindAsKind (MethodBase method, Type bindas)
	{
		string suffix = "";
		if (bindas.IsArray) {
			bindas = bindas.GetElementType ();
			suffix = "[]";
		}
		switch (bindas.FullName) {
		case "Foundation.NSNumber": return "NSNumber" + suffix;
		case "Foundation.NSValue": return "NSValue" + suffix;
		case "Foundation.NSString": return "NSString" + suffix;
		}
		throw new RegistrarException ("{0}: [BindAs] to {1} is not supported: the native side is an NSNumber, an NSValue or an NSString (or an array of them).", Where (method), bindas.FullName);
	}

	// The C type of a value type; structures get a declaration of their own.
	static string ValueType (Bridge bridge, Type type, MethodBase method)
	{
		if (type.IsEnum)
			type = Enum.GetUnderlyingType (type);
		switch (type.FullName) {
		case "System.Boolean": return "BOOL";
		case "System.SByte": return "int8_t";
		case "System.Byte": return "uint8_t";
		case "System.Int16": return "int16_t";
		case "System.UInt16": return "uint16_t";
		case "System.Char": return "uint16_t";
		case "System.Int32": return "int32_t";
		case "System.UInt32": return "uint32_t";
		case "System.Int64": return "int64_t";
		case "System.UInt64": return "uint64_t";
		case "System.Single": return "float";
		case "System.Double": return "double";
		case "System.IntPtr": return "void *";
		case "System.UIntPtr": return "void *";
		}
		if (type.IsPrimitive || type.IsGenericType)
			throw new RegistrarException ("{0}: the value type {1} has no native form.", Where (method), type.FullName);
		string tag = type.FullName.Replace ('.', '_').Replace ('+', '_');
		string c = "struct " + tag;
		if (bridge.Structures.ContainsKey (tag))
			return c;
		if (type.IsExplicitLayout)
			throw new RegistrarException ("{0}: the structure {1} has an explicit layout, which has no native declaration here.", Where (method), type.FullName);
		var fields = new StringBuilder ();
		var list = type.GetFields (BindingFlags.Instance | BindingFlags.Public | BindingFlags.NonPublic);
		Array.Sort (list, (a, b) => a.MetadataToken.CompareTo (b.MetadataToken));
		bridge.Structures [tag] = null; // placeholder against recursion
		foreach (var field in list)
			fields.AppendFormat ("  {0} {1};\n", ValueType (bridge, field.FieldType, method), field.Name);
		if (list.Length == 0)
			throw new RegistrarException ("{0}: the structure {1} has no fields.", Where (method), type.FullName);
		bridge.StructureOrder.Add (tag);
		bridge.Structures [tag] = string.Format ("struct {0} {{\n{1}}};\n", tag, fields);
		return c;
	}

	// The type of a protocol's property in its @property declaration.
	static string ObjCTypeOf (Bridge bridge, Type type, string name)
	{
		if (type.FullName == "System.String")
			return "NSString *";
		if (type.IsArray)
			return "NSArray *";
		if (Metadata.IsNSObject (type) || type.IsInterface || Metadata.IsDelegate (type))
			return "id";
		if (type.FullName == "ObjCRuntime.Selector")
			return "SEL";
		if (type.FullName == "ObjCRuntime.Class")
			return "Class";
		if (type.IsValueType)
			return ValueType (bridge, type, null);
		return "id";
	}

	// Output

	internal static void Emit (StringBuilder s, Bridge bridge)
	{
		s.AppendLine ("// Bridge classes and their trampolines.");
		s.AppendLine ();
		s.AppendLine ("#pragma clang diagnostic push");
		s.AppendLine ("// Adopted protocols may declare methods that managed subclasses implement.");
		s.AppendLine ("#pragma clang diagnostic ignored \"-Wprotocol\"");
		s.AppendLine ();
		foreach (var tag in bridge.StructureOrder)
			s.Append (bridge.Structures [tag]).AppendLine ();
		foreach (var protocol in bridge.DeclaredProtocols)
			s.AppendFormat ("@protocol {0} <NSObject>\n@end\n", protocol);
		s.AppendLine ();
		s.AppendLine ("// The methods' catching shims, made by the registrar with this file.");
		s.AppendFormat ("static PrebuiltShims registrar_shims = {{\"{0}\", \"{1}\", nullptr, 0}};\n", bridge.ShimsFile, bridge.ShimsMvid);
		s.AppendLine ();
		foreach (var t in bridge.Trampolines)
			EmitTrampoline (s, t);
		foreach (var cls in bridge.Classes)
			EmitClass (s, cls);
		s.AppendLine ("#pragma clang diagnostic pop");
		s.AppendLine ();
	}

	// A TokenId as the trampoline's uint32_t argument.
	static string TokenArgument (uint value)
	{
		return Registrar.Hex (value) + "u";
	}

	static string Signature (Trampoline t)
	{
		var s = new StringBuilder ();
		s.AppendFormat ("static {0} native_to_managed_trampoline_{1}(id self, SEL _cmd, MonoMethod **managed_method_ptr, PrebuiltShim *shim", t.Return.NativeType, t.Number);
		for (int i = 0; i < t.Parameters.Length; i++)
			s.AppendFormat (", {0} p{1}", t.Parameters [i].NativeType, i);
		if (t.IsConstructor)
			s.Append (", bool *call_super");
		s.Append (", uint32_t token_ref)");
		return s.ToString ();
	}

	// A trampoline is one do-while block, left at the first failure: find
	// the method (and the receiver), convert the arguments, invoke, convert
	// the result; then finish the call.
	static void EmitTrampoline (StringBuilder s, Trampoline t)
	{
		ResultConversion result = ResultConversion.Of (t.Return.Kind);
		s.AppendFormat ("// {0} method(s): {1}\n", t.Uses, t.Key);
		s.AppendLine (Signature (t));
		s.AppendLine ("{");
		s.AppendLine ("  CallRecord call{self, _cmd};");
		if (result.HasResult)
			s.AppendFormat ("  {0} rv = {{}};\n", t.Return.NativeType);
		s.AppendLine ("  do {");
		EmitLookup (s, t);
		string args = EmitArguments (s, t);
		if (t.IsConstructor)
			s.AppendFormat ("    bridge_construct(managed_method, shim, {0}, call);\n", args);
		else
			EmitInvoke (s, t, result, args);
		s.AppendLine ("  } while (false);");
		s.AppendLine ("  bridge_finish(call);");
		if (t.IsConstructor)
			s.AppendLine ("  return self;");
		else if (result.HasResult)
			s.AppendLine ("  return rv;");
		s.AppendLine ("}");
		s.AppendLine ();
	}

	// The managed method, and for an instance method the receiver's peer.
	static void EmitLookup (StringBuilder s, Trampoline t)
	{
		if (t.IsConstructor) {
			s.AppendLine ("    if (bridge_constructor_has_peer(self, call_super, call))");
			s.AppendLine ("      break;");
			s.AppendLine ("    MonoMethod *managed_method = bridge_method(managed_method_ptr, token_ref, call);");
		} else if (t.IsStatic) {
			s.AppendLine ("    MonoMethod *managed_method = bridge_static_method(managed_method_ptr, token_ref, call);");
		} else {
			s.AppendLine ("    MonoMethod *managed_method = nullptr;");
			s.AppendLine ("    MonoObject *mthis = bridge_receiver(self, _cmd, managed_method_ptr, token_ref, &managed_method, call);");
		}
		EmitFailureCheck (s);
	}

	static void EmitFailureCheck (StringBuilder s)
	{
		s.AppendLine ("    if (call.failed())");
		s.AppendLine ("      break;");
	}

	// Fills arg_ptrs; returns what the invoke passes as the arguments.
	static string EmitArguments (StringBuilder s, Trampoline t)
	{
		int n = t.Parameters.Length;
		if (n == 0)
			return "nullptr";
		s.AppendFormat ("    void *arg_ptrs[{0}];\n", n);
		for (int i = 0; i < n; i++) {
			ParameterPlan p = t.Parameters [i];
			ParameterConversion conversion = ParameterConversion.Of (p.Kind);
			s.Append (conversion.Statement (i, p));
			if (conversion.CanFail)
				EmitFailureCheck (s);
		}
		return "arg_ptrs";
	}

	// Through the method's compiled entry; a value result's box lies in this
	// frame, read before the frame goes. By-reference objects and the result
	// go back only when the method did not raise.
	static void EmitInvoke (StringBuilder s, Trampoline t, ResultConversion result, string args)
	{
		string target = t.IsStatic ? "nullptr" : "mthis";
		if (result.BoxedHere) {
			s.AppendLine ("    alignas(16) uint8_t result_box[kCompiledBoxOverhead + (sizeof(rv) > 16 ? sizeof(rv) : 16)];");
			s.AppendFormat ("    MonoObject *retval = invoke_prebuilt(shim, managed_method, {0}, {1}, &call.exception, result_box, sizeof result_box);\n", target, args);
		} else {
			s.AppendFormat ("    {0}invoke_prebuilt(shim, managed_method, {1}, {2}, &call.exception);\n", result.HasResult ? "MonoObject *retval = " : "", target, args);
		}
		bool writes_back = false;
		foreach (ParameterPlan p in t.Parameters)
			writes_back |= ParameterConversion.Of (p.Kind).WritesBack;
		if (writes_back || result.HasResult)
			EmitFailureCheck (s);
		for (int i = 0; i < t.Parameters.Length; i++) {
			if (ParameterConversion.Of (t.Parameters [i].Kind).WritesBack) {
				s.AppendFormat ("    bridge_write_back(p{0}, byref{0}, managed_method, {0}, call);\n", i);
				EmitFailureCheck (s);
			}
		}
		if (result.HasResult)
			s.Append (result.Statement (t.Return));
	}

	internal static string BindAsEnum (string kind)
	{
		return "BridgeBindAs" + kind.Replace ("[]", "Array");
	}

	static string Describe (ClassKind kind)
	{
		switch (kind) {
		case ClassKind.Model: return "protocol model";
		case ClassKind.Root: return "peer-carrying root";
		case ClassKind.Subclass: return "generated subclass";
		}
		throw new InvalidOperationException (kind.ToString ());
	}

	static void EmitClass (StringBuilder s, BridgeClass cls)
	{
		ClassRow row = cls.Row;
		s.AppendFormat ("// {0}: {1}\n", row.Type.FullName, Describe (cls.Kind));
		s.AppendFormat ("@interface {0} : {1}", row.NativeName, cls.Superclass);
		if (cls.Protocols.Count > 0)
			s.AppendFormat (" <{0}>", string.Join (", ", cls.Protocols));
		s.AppendLine ();
		if (cls.Kind == ClassKind.Root) {
			s.AppendLine ("{");
			s.AppendLine ("@public");
			s.AppendLine ("  BrevaneObject __monoObjectGCHandle;");
			s.AppendLine ("}");
		}
		foreach (var property in cls.Properties)
			s.AppendLine (property);
		s.AppendLine ("@end");
		s.AppendLine ();
		s.AppendFormat ("@implementation {0}\n", row.NativeName);
		foreach (var name in cls.PropertyNames)
			s.AppendFormat ("@dynamic {0};\n", name);
		foreach (var m in cls.Methods)
			EmitMethod (s, m, row.NativeName);
		s.AppendLine ("@end");
		s.AppendLine ();
	}

	static void EmitMethod (StringBuilder s, BridgeMethod m, string class_name)
	{
		if (m.Fixed.HasValue) {
			s.AppendLine (FixedMethodRow.Rows [(int) m.Fixed.Value].Definition);
			return;
		}
		Trampoline t = m.Trampoline;
		string result = t.IsConstructor ? "id" : t.Return.NativeType;
		var decl = new StringBuilder ();
		decl.Append (m.IsStatic ? "+ (" : "- (").Append (result).Append (')');
		string [] parts = m.Selector.Split (':');
		if (t.Parameters.Length == 0) {
			decl.Append (m.Selector);
		} else {
			for (int i = 0; i < t.Parameters.Length; i++) {
				if (i > 0)
					decl.Append (' ');
				decl.AppendFormat ("{0}:({1})p{2}", parts [i], m.ObjCTypes [i], i);
			}
		}
		// The declared types (NSString *, NSArray *, Protocol *) convert
		// implicitly to the trampoline's id and void *.
		var args = new StringBuilder ();
		for (int i = 0; i < t.Parameters.Length; i++)
			args.AppendFormat (", p{0}", i);
		s.AppendLine (decl.ToString ());
		s.AppendLine ("{");
		s.AppendLine ("  static MonoMethod *managed_method = nullptr;");
		s.AppendFormat ("  static PrebuiltShim shim = {{&registrar_shims, {0}u, nullptr}};\n", Registrar.Hex ((uint) m.ShimToken));
		string call = string.Format ("native_to_managed_trampoline_{0}(self, _cmd, &managed_method, &shim{1}", t.Number, args);
		if (t.IsConstructor) {
			s.AppendLine ("  bool call_super = false;");
			s.AppendFormat ("  id rv = {0}, &call_super, {1});\n", call, TokenArgument (m.TokenId));
			s.AppendLine ("  if (call_super && rv != nil) {");
			// The initializer of the class this one derives from, whatever the
			// class of the object.
			s.AppendFormat ("    struct objc_super super_record = {{self, [{0} superclass]}};\n", class_name);
			var types = new StringBuilder ();
			foreach (var p in t.Parameters)
				types.Append (", ").Append (p.NativeType);
			s.AppendFormat ("    rv = reinterpret_cast<id (*)(struct objc_super *, SEL{0})>(objc_msgSendSuper)(&super_record, _cmd{1});\n", types, args);
			s.AppendLine ("  }");
			s.AppendLine ("  return rv;");
		} else {
			s.AppendFormat (ResultConversion.Of (t.Return.Kind).MethodReturn, call + ", " + TokenArgument (m.TokenId) + ")");
		}
		s.AppendLine ("}");
	}
}

// The figures of the generated output, emitted as __brevane_bridge_counts for
// the checks that compare them with what the runtime sees.
class BridgeCounts {
	public int Classes, Models, Roots, RootsOverNSObject, RootsOverCIFilter, Subclasses;
	public int Methods, BridgeMethods, Init, InitWithCoder, ConformsToProtocol, Exported, ClassMethods, OtherConstructors;
	public int Trampolines, SingleUseTrampolines, CacheSlots;
	// The trampolines that the init, initWithCoder: and conformsToProtocol:
	// methods use: one each, whatever the class.
	public int InitTrampolines, InitWithCoderTrampolines, ConformsToProtocolTrampolines;

	public static BridgeCounts Of (Bridge bridge)
	{
		var c = new BridgeCounts ();
		var init = new HashSet<Trampoline> ();
		var init_with_coder = new HashSet<Trampoline> ();
		var conforms = new HashSet<Trampoline> ();
		foreach (var cls in bridge.Classes) {
			c.Classes++;
			switch (cls.Kind) {
			case ClassKind.Model: c.Models++; break;
			case ClassKind.Root:
				c.Roots++;
				if (cls.Superclass == "NSObject")
					c.RootsOverNSObject++;
				else if (cls.Superclass == "CIFilter")
					c.RootsOverCIFilter++;
				break;
			case ClassKind.Subclass: c.Subclasses++; break;
			}
			if (cls.Kind == ClassKind.Root) {
				// The destruct step the compiler adds for __monoObjectGCHandle.
				c.Methods++;
				c.BridgeMethods++;
			}
			foreach (var m in cls.Methods) {
				c.Methods++;
				if (m.Fixed.HasValue) {
					c.BridgeMethods++;
					continue;
				}
				c.CacheSlots++;
				if (m.Selector == "conformsToProtocol:") {
					c.ConformsToProtocol++;
					conforms.Add (m.Trampoline);
				} else if (m.IsConstructor && m.Selector == "init") {
					c.Init++;
					init.Add (m.Trampoline);
				} else if (m.IsConstructor && m.Selector == "initWithCoder:") {
					c.InitWithCoder++;
					init_with_coder.Add (m.Trampoline);
				} else if (m.IsConstructor) {
					c.OtherConstructors++;
				} else {
					c.Exported++;
					if (m.IsStatic)
						c.ClassMethods++;
				}
			}
		}
		c.InitTrampolines = init.Count;
		c.InitWithCoderTrampolines = init_with_coder.Count;
		c.ConformsToProtocolTrampolines = conforms.Count;
		foreach (var t in bridge.Trampolines) {
			c.Trampolines++;
			if (t.Uses == 1)
				c.SingleUseTrampolines++;
		}
		return c;
	}

	// The table of generated classes, with their kind's code and their
	// number of methods.
	public static void EmitClassTable (StringBuilder s, Bridge bridge)
	{
		s.AppendLine ("const BrevaneBridgeClass __brevane_bridge_classes[] = {");
		foreach (var cls in bridge.Classes) {
			int methods = cls.Methods.Count + (cls.Kind == ClassKind.Root ? 1 : 0); // the destruct step
			s.AppendFormat ("  {{\"{0}\", {1}, {2}}},\n", cls.Row.NativeName, (int) cls.Kind, methods);
		}
		if (bridge.Classes.Count == 0)
			s.AppendLine ("  {nullptr, 0, 0}, // no rows");
		s.AppendLine ("};");
	}

	public void Emit (StringBuilder s)
	{
		s.AppendLine ("const BrevaneBridgeCounts __brevane_bridge_counts = {");
		s.AppendFormat ("  {0}, // classes\n", Classes);
		s.AppendFormat ("  {0}, // protocol models\n", Models);
		s.AppendFormat ("  {0}, // peer-carrying roots\n", Roots);
		s.AppendFormat ("  {0}, // roots over NSObject\n", RootsOverNSObject);
		s.AppendFormat ("  {0}, // roots over CIFilter\n", RootsOverCIFilter);
		s.AppendFormat ("  {0}, // generated subclasses\n", Subclasses);
		s.AppendFormat ("  {0}, // methods\n", Methods);
		s.AppendFormat ("  {0}, // bridge methods (release, retain, the GC-handle pair, the destruct step)\n", BridgeMethods);
		s.AppendFormat ("  {0}, // init\n", Init);
		s.AppendFormat ("  {0}, // initWithCoder:\n", InitWithCoder);
		s.AppendFormat ("  {0}, // other constructors\n", OtherConstructors);
		s.AppendFormat ("  {0}, // conformsToProtocol:\n", ConformsToProtocol);
		s.AppendFormat ("  {0}, // exported methods\n", Exported);
		s.AppendFormat ("  {0}, // of which class methods\n", ClassMethods);
		s.AppendFormat ("  {0}, // trampolines\n", Trampolines);
		s.AppendFormat ("  {0}, // trampolines that serve one method\n", SingleUseTrampolines);
		s.AppendFormat ("  {0}, // cache slots\n", CacheSlots);
		s.AppendFormat ("  {0}, // trampolines of the init methods\n", InitTrampolines);
		s.AppendFormat ("  {0}, // trampolines of the initWithCoder: methods\n", InitWithCoderTrampolines);
		s.AppendFormat ("  {0}, // trampolines of the conformsToProtocol: methods\n", ConformsToProtocolTrampolines);
		s.AppendLine ("};");
	}
}
