// The host's compiled entry into an exported method: a static method
// object Shim (object self, IntPtr arguments, IntPtr frame) that reads
// each argument from the host's argument-pointer array (a pointer to the
// value for value types and by-reference parameters, the object itself for
// reference types), calls the method (on a peer the host made for a
// constructor), stores a value-type result at frame + 24 and returns a
// reference result. It catches what the method throws and stores it at
// frame + 0: a native-to-managed wrapper hands an exception that reaches it
// to the unhandled-exception hook before any catch outside, so the host
// could not apply the marshalling mode.
//
// One body for both makers: the binding builds it at run time for methods
// of classes registered then, the registrar ahead of time, into an assembly
// of its own, for the methods of the generated classes. Compares types by
// name, since the registrar reads the binding's types without loading them.
using System;
using System.Reflection;
using System.Reflection.Emit;

namespace ObjCRuntime {

	static class InvokeShim {
		public static readonly Type [] Parameters = { typeof (object), typeof (IntPtr), typeof (IntPtr) };

		// Whether the shim's shape covers the method: no open generics, no
		// result by reference or pointer.
		public static bool Covers (MethodBase method)
		{
			if (method == null || method.ContainsGenericParameters)
				return false;
			Type result = ResultOf (method);
			return !result.IsByRef && !result.IsPointer;
		}

		public static Type ResultOf (MethodBase method)
		{
			var info = method as MethodInfo;
			return info != null ? info.ReturnType : typeof (void);
		}

		static bool IsVoid (Type type)
		{
			return type.FullName == "System.Void";
		}

		static bool IsNullable (Type type)
		{
			return type.IsGenericType && !type.IsGenericTypeDefinition &&
				type.GetGenericTypeDefinition ().FullName == "System.Nullable`1";
		}

		// The body; `prepare` (if any) emits what runs first, in the try block
		// with nothing on the stack, `call` the call of the method with the
		// receiver and the arguments on the stack.
		public static void Emit (ILGenerator il, MethodBase method, Action<ILGenerator> prepare, Action<ILGenerator> call)
		{
			Type result = ResultOf (method);
			ParameterInfo [] parameters = method.GetParameters ();
			LocalBuilder caught = il.DeclareLocal (typeof (object));
			LocalBuilder returned = il.DeclareLocal (typeof (object));
			LocalBuilder value = IsVoid (result) ? null : il.DeclareLocal (result);
			Label done = il.DefineLabel ();
			il.BeginExceptionBlock ();
			if (prepare != null)
				prepare (il);
			if (!method.IsStatic)
				il.Emit (OpCodes.Ldarg_0);
			for (int i = 0; i < parameters.Length; i++) {
				Type type = parameters [i].ParameterType;
				il.Emit (OpCodes.Ldarg_1);
				il.Emit (OpCodes.Ldc_I4, i * IntPtr.Size);
				il.Emit (OpCodes.Add);
				if (type.IsByRef) {
					il.Emit (OpCodes.Ldind_I);
				} else if (type.IsPointer) {
					il.Emit (OpCodes.Ldind_I);
					il.Emit (OpCodes.Ldind_I);
				} else if (IsNullable (type)) {
					// Handed over boxed (the underlying value, or null), as to the runtime's invoke.
					il.Emit (OpCodes.Ldind_Ref);
					il.Emit (OpCodes.Unbox_Any, type);
				} else if (type.IsValueType) {
					il.Emit (OpCodes.Ldind_I);
					il.Emit (OpCodes.Ldobj, type);
				} else {
					il.Emit (OpCodes.Ldind_Ref);
				}
			}
			call (il);
			if (value != null) {
				il.Emit (OpCodes.Stloc, value);
				if (result.IsValueType) {
					il.Emit (OpCodes.Ldarg_2);
					il.Emit (OpCodes.Ldc_I4, 3 * IntPtr.Size);
					il.Emit (OpCodes.Add);
					il.Emit (OpCodes.Ldloc, value);
					il.Emit (OpCodes.Stobj, result);
				} else {
					il.Emit (OpCodes.Ldloc, value);
					il.Emit (OpCodes.Stloc, returned);
				}
			}
			il.Emit (OpCodes.Leave, done);
			il.BeginCatchBlock (typeof (object));
			il.Emit (OpCodes.Stloc, caught);
			il.Emit (OpCodes.Ldarg_2);
			il.Emit (OpCodes.Ldloc, caught);
			il.Emit (OpCodes.Stind_Ref);
			il.Emit (OpCodes.Leave, done);
			il.EndExceptionBlock ();
			il.MarkLabel (done);
			il.Emit (OpCodes.Ldloc, returned);
			il.Emit (OpCodes.Ret);
		}

		// A direct call of the method (the shim of a DynamicMethod skips
		// visibility checks; code of another assembly may call only what it sees).
		public static void EmitDirectCall (ILGenerator il, MethodBase method)
		{
			if (method is ConstructorInfo)
				il.Emit (OpCodes.Call, (ConstructorInfo) method);
			else
				il.Emit (OpCodes.Call, (MethodInfo) method);
		}
	}
}
