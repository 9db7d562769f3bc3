// The catching shims of the generated classes' methods (InvokeShim, the
// binding's source), written ahead of time into an assembly of their own
// that the app bundle carries and compiles with the others: a native message
// to a generated class then needs no shim built at run time.
//
// Code of another assembly may call only what it sees (the runtime checks a
// call or ldftn of a private or internal method and throws
// MethodAccessException; it takes no IgnoresAccessChecksTo): a shim calls a
// public method of a public type directly, any other method through its
// entry point (ldtoken, RuntimeMethodHandle.GetFunctionPointer, calli),
// which the runtime does not check, read once into a static field.
using System;
using System.Collections.Generic;
using System.IO;
using System.Reflection;
using System.Reflection.Emit;
using ObjCRuntime;

static class RegistrarShims {
	const string TypeName = "ObjCRuntime.RegistrarShims";

	// Writes the assembly to `path` with one shim per distinct method of the
	// bridge's classes that the shim's shape covers, sets each method's
	// ShimToken and the bridge's ShimsFile and ShimsMvid.
	internal static void Build (Bridge bridge, string path)
	{
		string file = Path.GetFileName (path);
		var name = new AssemblyName (Path.GetFileNameWithoutExtension (file));
		string directory = Path.GetDirectoryName (Path.GetFullPath (path));
		AssemblyBuilder assembly = AppDomain.CurrentDomain.DefineDynamicAssembly (name, AssemblyBuilderAccess.Save, directory);
		ModuleBuilder module = assembly.DefineDynamicModule (file, file);
		TypeBuilder type = module.DefineType (TypeName, TypeAttributes.Public | TypeAttributes.Abstract | TypeAttributes.Sealed | TypeAttributes.Class);

		var shims = new Dictionary<int, MethodBuilder> ();
		var names = new Dictionary<int, string> ();
		var of_method = new Dictionary<BridgeMethod, MethodBuilder> ();
		foreach (var cls in bridge.Classes) {
			foreach (var m in cls.Methods) {
				if (m.Method == null || !InvokeShim.Covers (m.Method))
					continue;
				MethodBuilder shim;
				if (!shims.TryGetValue (m.Method.MetadataToken, out shim)) {
					string shim_name = string.Format ("{0}::{1}#{2}", m.Method.DeclaringType.FullName, m.Method.Name, shims.Count);
					shim = Define (type, m.Method, shim_name);
					shims [m.Method.MetadataToken] = shim;
					names [shim.GetToken ().Token] = shim_name;
				}
				of_method [m] = shim;
			}
		}
		type.CreateType ();
		assembly.Save (file);
		foreach (var pair in of_method)
			pair.Key.ShimToken = pair.Value.GetToken ().Token;
		Check (path, names);
		bridge.ShimsFile = file;
		bridge.ShimsMvid = module.ModuleVersionId.ToString ().ToUpperInvariant ();
	}

	// The saved tokens name the shims they were taken for.
	static void Check (string path, Dictionary<int, string> names)
	{
		Module saved = Assembly.ReflectionOnlyLoadFrom (path).ManifestModule;
		foreach (var pair in names) {
			MethodBase method = saved.ResolveMethod (pair.Key);
			if (method.Name != pair.Value)
				throw new RegistrarException ("{0}: the token {1:x8} names {2}, not the shim {3}.", path, pair.Key, method.Name, pair.Value);
		}
	}

	static MethodBuilder Define (TypeBuilder type, MethodBase method, string name)
	{
		MethodBuilder shim = type.DefineMethod (name, MethodAttributes.Public | MethodAttributes.Static | MethodAttributes.HideBySig,
			typeof (object), InvokeShim.Parameters);
		ILGenerator il = shim.GetILGenerator ();
		if (IsVisible (method)) {
			InvokeShim.Emit (il, method, null, g => InvokeShim.EmitDirectCall (g, method));
			return shim;
		}
		FieldBuilder slot = type.DefineField (name + " entry", typeof (IntPtr), FieldAttributes.Private | FieldAttributes.Static);
		LocalBuilder entry = il.DeclareLocal (typeof (IntPtr));
		InvokeShim.Emit (il, method, g => EmitReadEntry (g, method, slot, entry), g => EmitEntryCall (g, method, entry));
		return shim;
	}

	// Whether code of another assembly may call the method.
	static bool IsVisible (MethodBase method)
	{
		return method.IsPublic && method.DeclaringType.IsVisible;
	}

	// entry = slot, filled from the method's handle on first use (threads
	// racing store the same value).
	static void EmitReadEntry (ILGenerator il, MethodBase method, FieldInfo slot, LocalBuilder entry)
	{
		Label ready = il.DefineLabel ();
		LocalBuilder handle = il.DeclareLocal (typeof (RuntimeMethodHandle));
		il.Emit (OpCodes.Ldsfld, slot);
		il.Emit (OpCodes.Stloc, entry);
		il.Emit (OpCodes.Ldloc, entry);
		il.Emit (OpCodes.Brtrue, ready);
		if (method is ConstructorInfo)
			il.Emit (OpCodes.Ldtoken, (ConstructorInfo) method);
		else
			il.Emit (OpCodes.Ldtoken, (MethodInfo) method);
		il.Emit (OpCodes.Stloc, handle);
		il.Emit (OpCodes.Ldloca, handle);
		il.Emit (OpCodes.Call, typeof (RuntimeMethodHandle).GetMethod ("GetFunctionPointer"));
		il.Emit (OpCodes.Stloc, entry);
		il.Emit (OpCodes.Ldloc, entry);
		il.Emit (OpCodes.Stsfld, slot);
		il.MarkLabel (ready);
	}

	static void EmitEntryCall (ILGenerator il, MethodBase method, LocalBuilder entry)
	{
		ParameterInfo [] parameters = method.GetParameters ();
		var types = new Type [parameters.Length];
		for (int i = 0; i < parameters.Length; i++)
			types [i] = parameters [i].ParameterType;
		il.Emit (OpCodes.Ldloc, entry);
		il.EmitCalli (OpCodes.Calli, method.IsStatic ? CallingConventions.Standard : CallingConventions.HasThis,
			InvokeShim.ResultOf (method), types, null);
	}
}
