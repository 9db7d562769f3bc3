// Blocks and delegates, the managed half.
//
// Native to managed: a block passed to a managed method becomes a delegate of
// the parameter's type whose body calls the block's invoke function, through a
// native-callable delegate type emitted for the signature (block, arguments...).
//
// Managed to native: a delegate returned to native code becomes a heap block
// whose invoke function is a managed trampoline for its delegate type; the
// trampoline finds the delegate through the GC handle the block carries. The
// block uses a copy of the host's descriptor, whose helpers give every heap
// copy a handle of its own. The caller of the delegate proxy owns the one
// reference of the block it gets.
//
// Values cross as exported methods' do: scalars and sequential structures
// unchanged; peers (NSObject), other INativeObjects and strings as object
// pointers, converted on the way. A string or object a delegate returns to
// native code is retained and autoreleased, so that it outlives its peer for
// the caller; a string passed to a native block lives for the call.
using System;
using System.Collections.Generic;
using System.Reflection;
using System.Reflection.Emit;
using System.Runtime.ExceptionServices;
using System.Runtime.InteropServices;
using System.Threading;
using Foundation;

namespace ObjCRuntime {

	// The host's block layouts; tests/bridge/layout_test.mm compares them with
	// the host's.
	[StructLayout (LayoutKind.Sequential)]
	struct BlockLiteral {
		public IntPtr Isa;            // @0
		public int Flags;             // @8
		public int Reserved;          // @12
		public IntPtr Invoke;         // @16
		public IntPtr Descriptor;     // @24
		public ulong StackGCHandle;   // @32
		public ulong HeapGCHandle;    // @40
	}

	[StructLayout (LayoutKind.Sequential)]
	struct BlockDescriptor {
		public IntPtr Reserved;       // @0
		public IntPtr Size;           // @8
		public IntPtr CopyHelper;     // @16
		public IntPtr DisposeHelper;  // @24
		public IntPtr Signature;      // @32
		public int RefCount;          // @40
	}

	// What a delegate type needs to cross as a block, made once per type.
	unsafe sealed class BlockSignature {
		const int BlockHasCopyDispose = 1 << 25;
		internal const int BlockNeedsFree = 1 << 24;

		// How one parameter or the result crosses.
		internal enum Crossing {
			Unchanged,
			Peer,         // an NSObject, as its native object
			NativeObject, // another INativeObject, as its handle
			String,       // a managed string, as an NSString
		}

		static readonly object lock_obj = new object ();
		// Every signature with conversions, by the index its trampoline names.
		static readonly List<BlockSignature> converting = new List<BlockSignature> ();
		// Made on first use, under lock_obj: its key's default comparer is
		// made through reflection, which a launch need not pay for.
		static Dictionary<Type, BlockSignature> signatures_table;
		static Dictionary<Type, BlockSignature> signatures => signatures_table ?? (signatures_table = new Dictionary<Type, BlockSignature> ());
		static ModuleBuilder module;
		static int emitted;

		internal readonly Type DelegateType;
		readonly Type native_type;           // (IntPtr block, arguments...) -> result, native-callable
		readonly MethodInfo native_invoke;
		readonly DynamicMethod proxy;        // (BlockCall, arguments...) -> result
		readonly Delegate trampoline;        // of native_type; kept for its function pointer
		internal readonly IntPtr Trampoline;
		readonly Type [] parameter_types;
		readonly Crossing [] crossings;      // by parameter
		readonly Type result_type;
		readonly Crossing result_crossing;

		internal static BlockSignature For (Type delegate_type)
		{
			lock (lock_obj) {
				BlockSignature signature;
				if (!signatures.TryGetValue (delegate_type, out signature)) {
					signature = new BlockSignature (delegate_type);
					signatures [delegate_type] = signature;
				}
				return signature;
			}
		}

		BlockSignature (Type delegate_type)
		{
			if (!typeof (Delegate).IsAssignableFrom (delegate_type) || delegate_type.IsAbstract)
				throw new ArgumentException (string.Format ("The type {0} is not a delegate type.", delegate_type.FullName));
			DelegateType = delegate_type;
			MethodInfo invoke = delegate_type.GetMethod ("Invoke");
			ParameterInfo [] parameters = invoke.GetParameters ();
			var types = new Type [parameters.Length];
			var native_types = new Type [parameters.Length];
			crossings = new Crossing [parameters.Length];
			bool converts = false;
			for (int i = 0; i < parameters.Length; i++) {
				types [i] = parameters [i].ParameterType;
				crossings [i] = Classify (delegate_type, types [i]);
				native_types [i] = crossings [i] == Crossing.Unchanged ? types [i] : typeof (IntPtr);
				converts |= crossings [i] != Crossing.Unchanged;
			}
			parameter_types = types;
			result_type = invoke.ReturnType;
			result_crossing = Classify (delegate_type, result_type);
			Type native_result = result_crossing == Crossing.Unchanged ? result_type : typeof (IntPtr);
			converts |= result_crossing != Crossing.Unchanged;

			native_type = EmitNativeType (native_result, native_types);
			native_invoke = native_type.GetMethod ("Invoke");

			if (converts) {
				int index;
				lock (lock_obj) {
					index = converting.Count;
					converting.Add (this);
				}
				proxy = EmitConvertingProxy (types, result_type);
				trampoline = EmitConvertingTrampoline (index, native_types, native_result).CreateDelegate (native_type);
				Trampoline = Marshal.GetFunctionPointerForDelegate (trampoline);
				return;
			}

			var proxy_parameters = new Type [types.Length + 1];
			proxy_parameters [0] = typeof (BlockCall);
			types.CopyTo (proxy_parameters, 1);
			proxy = new DynamicMethod ("BlockProxy", invoke.ReturnType, proxy_parameters, typeof (BlockCall), true);
			ILGenerator il = proxy.GetILGenerator ();
			il.Emit (OpCodes.Ldarg_0);
			il.Emit (OpCodes.Ldfld, typeof (BlockCall).GetField ("Native", BindingFlags.Instance | BindingFlags.NonPublic));
			il.Emit (OpCodes.Castclass, native_type);
			il.Emit (OpCodes.Ldarg_0);
			il.Emit (OpCodes.Ldfld, typeof (BlockCall).GetField ("Block", BindingFlags.Instance | BindingFlags.NonPublic));
			for (int i = 0; i < types.Length; i++)
				il.Emit (OpCodes.Ldarg, (short) (i + 1));
			il.Emit (OpCodes.Callvirt, native_invoke);
			il.Emit (OpCodes.Ret);

			var trampoline_parameters = new Type [types.Length + 1];
			trampoline_parameters [0] = typeof (IntPtr);
			types.CopyTo (trampoline_parameters, 1);
			var method = new DynamicMethod ("BlockTrampoline", invoke.ReturnType, trampoline_parameters, typeof (BlockSignature), true);
			il = method.GetILGenerator ();
			il.Emit (OpCodes.Ldarg_0);
			il.Emit (OpCodes.Call, typeof (BlockSignature).GetMethod ("GetTarget", BindingFlags.Static | BindingFlags.NonPublic));
			il.Emit (OpCodes.Castclass, delegate_type);
			for (int i = 0; i < types.Length; i++)
				il.Emit (OpCodes.Ldarg, (short) (i + 1));
			il.Emit (OpCodes.Callvirt, invoke);
			il.Emit (OpCodes.Ret);
			trampoline = method.CreateDelegate (native_type);
			Trampoline = Marshal.GetFunctionPointerForDelegate (trampoline);
		}

		static Crossing Classify (Type delegate_type, Type type)
		{
			if (type == typeof (void) || type.IsPrimitive || type.IsEnum || type == typeof (IntPtr) || type == typeof (UIntPtr))
				return Crossing.Unchanged;
			if (type.IsValueType && !type.IsGenericType && type.IsLayoutSequential)
				return Crossing.Unchanged;
			if (type == typeof (string))
				return Crossing.String;
			if (typeof (NSObject).IsAssignableFrom (type))
				return Crossing.Peer;
#if !NO_INATIVEOBJECT
			if (typeof (INativeObject).IsAssignableFrom (type))
				return Crossing.NativeObject;
#endif
			throw new NotSupportedException (string.Format (
				"Cannot convert between blocks and the delegate type {0}: the type {1} in its signature has no native form (by-reference parameters, arrays and classes that are neither NSObject, INativeObject nor string do not cross).",
				delegate_type.FullName, type.FullName));
		}

		// (BlockCall, arguments...) -> result: the arguments in an array, for
		// BlockCall.InvokeConverting.
		DynamicMethod EmitConvertingProxy (Type [] types, Type result)
		{
			var proxy_parameters = new Type [types.Length + 1];
			proxy_parameters [0] = typeof (BlockCall);
			types.CopyTo (proxy_parameters, 1);
			var method = new DynamicMethod ("BlockProxy", result, proxy_parameters, typeof (BlockCall), true);
			ILGenerator il = method.GetILGenerator ();
			il.Emit (OpCodes.Ldarg_0);
			EmitArgumentArray (il, types, 1);
			il.Emit (OpCodes.Callvirt, typeof (BlockCall).GetMethod ("InvokeConverting", BindingFlags.Instance | BindingFlags.NonPublic));
			EmitResult (il, result);
			return method;
		}

		// (block, native arguments...) -> native result, through InvokeConverting.
		static DynamicMethod EmitConvertingTrampoline (int index, Type [] native_types, Type native_result)
		{
			var parameters = new Type [native_types.Length + 1];
			parameters [0] = typeof (IntPtr);
			native_types.CopyTo (parameters, 1);
			var method = new DynamicMethod ("BlockTrampoline", native_result, parameters, typeof (BlockSignature), true);
			ILGenerator il = method.GetILGenerator ();
			il.Emit (OpCodes.Ldc_I4, index);
			il.Emit (OpCodes.Ldarg_0);
			EmitArgumentArray (il, native_types, 1);
			il.Emit (OpCodes.Call, typeof (BlockSignature).GetMethod ("InvokeConverting", BindingFlags.Static | BindingFlags.NonPublic));
			EmitResult (il, native_result);
			return method;
		}

		static void EmitArgumentArray (ILGenerator il, Type [] types, int first)
		{
			il.Emit (OpCodes.Ldc_I4, types.Length);
			il.Emit (OpCodes.Newarr, typeof (object));
			for (int i = 0; i < types.Length; i++) {
				il.Emit (OpCodes.Dup);
				il.Emit (OpCodes.Ldc_I4, i);
				il.Emit (OpCodes.Ldarg, (short) (i + first));
				if (types [i].IsValueType)
					il.Emit (OpCodes.Box, types [i]);
				il.Emit (OpCodes.Stelem_Ref);
			}
		}

		static void EmitResult (ILGenerator il, Type result)
		{
			if (result == typeof (void))
				il.Emit (OpCodes.Pop);
			else
				il.Emit (OpCodes.Unbox_Any, result);
			il.Emit (OpCodes.Ret);
		}

		// Native code runs a block of a converting signature.
		static object InvokeConverting (int index, IntPtr block, object [] native_arguments)
		{
			BlockSignature signature;
			lock (lock_obj)
				signature = converting [index];
			var target = (Delegate) GetTarget (block);
			var arguments = new object [native_arguments.Length];
			for (int i = 0; i < arguments.Length; i++)
				arguments [i] = signature.FromNative (native_arguments [i], signature.parameter_types [i], signature.crossings [i]);
			object result = Invoke (target, arguments);
			return signature.ToNative (result, signature.result_type, signature.result_crossing, null);
		}

		// A delegate's own exception leaves as itself, not wrapped.
		internal static object Invoke (Delegate target, object [] arguments)
		{
			try {
				return target.DynamicInvoke (arguments);
			} catch (TargetInvocationException e) when (e.InnerException != null) {
				ExceptionDispatchInfo.Capture (e.InnerException).Throw ();
				throw; // not reached
			}
		}

		internal object FromNative (object value, Type type, Crossing crossing)
		{
			if (crossing == Crossing.Unchanged)
				return value;
			var handle = (IntPtr) value;
			switch (crossing) {
			case Crossing.String:
				return NSString.FromHandle (handle);
			case Crossing.Peer:
				return Runtime.GetNSObject (handle, type);
			default:
				if (handle == IntPtr.Zero)
					return null;
				if (type == typeof (Class))
					return new Class (handle);
				if (type == typeof (Selector))
					return new Selector (handle);
				return Runtime.GetINativeObject (handle, false, type);
			}
		}

		// `releases` collects strings made for a call, which the caller
		// releases after it; without it (a result) they are autoreleased.
		internal object ToNative (object value, Type type, Crossing crossing, List<IntPtr> releases)
		{
			if (crossing == Crossing.Unchanged)
				return type == typeof (void) ? null : value;
			if (value == null)
				return IntPtr.Zero;
			IntPtr handle;
			if (crossing == Crossing.String) {
				handle = NSString.CreateNative ((string) value);
				if (releases != null) {
					releases.Add (handle);
					return handle;
				}
			} else {
#if NO_INATIVEOBJECT
				handle = ((NSObject) value).Handle;
#else
				handle = ((INativeObject) value).Handle;
#endif
				if (releases != null || handle == IntPtr.Zero)
					return handle;
				Messaging.void_objc_msgSend (handle, Selector.Retain);
			}
			Messaging.IntPtr_objc_msgSend (handle, Selector.Autorelease);
			return handle;
		}

		internal Type ParameterType (int i) => parameter_types [i];
		internal Crossing ParameterCrossing (int i) => crossings [i];
		internal Type ResultType => result_type;
		internal Crossing ResultCrossing => result_crossing;

		static Type EmitNativeType (Type result, Type [] arguments)
		{
			if (module == null) {
				AssemblyBuilder assembly = AppDomain.CurrentDomain.DefineDynamicAssembly (
					new AssemblyName ("Brevane.iOS.Blocks"), AssemblyBuilderAccess.Run);
				module = assembly.DefineDynamicModule ("Brevane.iOS.Blocks");
			}
			TypeBuilder type = module.DefineType ("BlockInvoke" + (emitted++),
				TypeAttributes.Public | TypeAttributes.Sealed | TypeAttributes.AutoClass, typeof (MulticastDelegate));
			type.SetCustomAttribute (new CustomAttributeBuilder (
				typeof (UnmanagedFunctionPointerAttribute).GetConstructor (new [] { typeof (CallingConvention) }),
				new object [] { CallingConvention.Cdecl }));
			ConstructorBuilder ctor = type.DefineConstructor (
				MethodAttributes.Public | MethodAttributes.HideBySig | MethodAttributes.RTSpecialName | MethodAttributes.SpecialName,
				CallingConventions.Standard, new [] { typeof (object), typeof (IntPtr) });
			ctor.SetImplementationFlags (MethodImplAttributes.Runtime | MethodImplAttributes.Managed);
			var parameters = new Type [arguments.Length + 1];
			parameters [0] = typeof (IntPtr);
			arguments.CopyTo (parameters, 1);
			MethodBuilder invoke = type.DefineMethod ("Invoke",
				MethodAttributes.Public | MethodAttributes.HideBySig | MethodAttributes.NewSlot | MethodAttributes.Virtual,
				result, parameters);
			invoke.SetImplementationFlags (MethodImplAttributes.Runtime | MethodImplAttributes.Managed);
			// BOOL is one byte, not the four of the default marshalling.
			var one_byte = new CustomAttributeBuilder (
				typeof (MarshalAsAttribute).GetConstructor (new [] { typeof (UnmanagedType) }), new object [] { UnmanagedType.U1 });
			if (result == typeof (bool))
				invoke.DefineParameter (0, ParameterAttributes.Retval, null).SetCustomAttribute (one_byte);
			for (int i = 0; i < parameters.Length; i++) {
				if (parameters [i] == typeof (bool))
					invoke.DefineParameter (i + 1, ParameterAttributes.None, "arg" + i).SetCustomAttribute (one_byte);
			}
			return type.CreateType ();
		}

		// A delegate that calls `block`, which stays alive as long as the host
		// keeps its copy; with `owns`, as long as the delegate lives (the
		// delegate releases the reference it is handed).
		internal Delegate CreateProxy (IntPtr block, bool owns = false)
		{
			var literal = (BlockLiteral*) block;
			BlockCall call = owns ? new OwningBlockCall () : new BlockCall ();
			call.Block = block;
			call.Native = Marshal.GetDelegateForFunctionPointer (literal->Invoke, native_type);
			call.Signature = this;
			return proxy.CreateDelegate (DelegateType, call);
		}

		// A heap block calling `target`, owned by the caller.
		internal IntPtr CreateBlock (Delegate target)
		{
			var descriptor = (BlockDescriptor*) Runtime.malloc ((IntPtr) sizeof (BlockDescriptor));
			*descriptor = *(BlockDescriptor*) Runtime.brevane_get_block_descriptor ();
			descriptor->RefCount = 0; // the copy below takes the first count
			var literal = default (BlockLiteral);
			literal.Flags = BlockHasCopyDispose;
			literal.Invoke = Trampoline;
			literal.Descriptor = (IntPtr) descriptor;
			literal.StackGCHandle = Runtime.AllocGCHandle (target);
			try {
				// The literal on this frame is only ever copied, never run.
				return Runtime.brevane_block_copy ((IntPtr) (&literal));
			} finally {
				GCHandle.FromIntPtr ((IntPtr) (long) literal.StackGCHandle).Free ();
			}
		}

		static object GetTarget (IntPtr block)
		{
			var literal = (BlockLiteral*) block;
			ulong handle = (literal->Flags & BlockNeedsFree) != 0 ? literal->HeapGCHandle : literal->StackGCHandle;
			return Runtime.GetGCHandleTarget ((uint) handle);
		}
	}

	// The state of a delegate that calls a native block.
	class BlockCall {
		internal IntPtr Block;
		internal Delegate Native;
		internal BlockSignature Signature;

		// Managed code runs the delegate of a converting signature.
		internal object InvokeConverting (object [] arguments)
		{
			BlockSignature signature = Signature;
			var releases = new List<IntPtr> ();
			var native_arguments = new object [arguments.Length + 1];
			native_arguments [0] = Block;
			try {
				for (int i = 0; i < arguments.Length; i++)
					native_arguments [i + 1] = signature.ToNative (arguments [i], signature.ParameterType (i), signature.ParameterCrossing (i), releases);
				object result = BlockSignature.Invoke (Native, native_arguments);
				return signature.FromNative (result, signature.ResultType, signature.ResultCrossing);
			} finally {
				foreach (IntPtr handle in releases)
					Messaging.void_objc_msgSend (handle, Selector.Release);
				GC.KeepAlive (arguments);
			}
		}
	}

	// A delegate over a block copy of its own, released with the delegate.
	sealed class OwningBlockCall : BlockCall {
		~OwningBlockCall ()
		{
			IntPtr block = Interlocked.Exchange (ref Block, IntPtr.Zero);
			if (block != IntPtr.Zero)
				Runtime.brevane_block_release (block);
		}
	}

	public static unsafe partial class Runtime {
		[DllImport ("__Internal")]
		internal static extern IntPtr brevane_get_block_descriptor ();

		[DllImport ("__Internal")]
		internal static extern IntPtr brevane_block_copy (IntPtr block);

		[DllImport ("__Internal")]
		internal static extern void brevane_block_release (IntPtr block);

		// The host frees descriptors with free.
		[DllImport ("__Internal")]
		internal static extern IntPtr malloc (IntPtr size);

		// 6: a creator for the delegate type of the method's parameter.
		static IntPtr GetBlockWrapperCreatorCore (IntPtr method, int parameter)
		{
			var info = ObjectWrapper.Convert (method) as MethodBase;
			if (info == null)
				throw new ArgumentNullException (nameof (method));
			ParameterInfo [] parameters = info.GetParameters ();
			if (parameter < 0 || parameter >= parameters.Length)
				throw new ArgumentOutOfRangeException (nameof (parameter), string.Format (
					"The method {0}.{1} has no parameter {2}.", info.DeclaringType.FullName, info.Name, parameter));
			return ObjectWrapper.Convert (BlockSignature.For (parameters [parameter].ParameterType));
		}

		// 7: the creator comes from slot 6, or from slot 19 as a static method
		// that takes the block and returns the delegate.
		static IntPtr CreateBlockProxyCore (IntPtr creator, IntPtr block)
		{
			object obj = ObjectWrapper.Convert (creator);
			var signature = obj as BlockSignature;
			if (signature != null)
				return ObjectWrapper.Convert (signature.CreateProxy (block));
			var method = obj as MethodInfo;
			if (method != null)
				return ObjectWrapper.Convert (method.Invoke (null, new object [] { block }));
			throw new ArgumentException (string.Format ("Expected a block wrapper creator, got {0}.",
				obj == null ? "null" : obj.GetType ().FullName), nameof (creator));
		}

		// 8: `context` has no use here.
		static IntPtr CreateDelegateProxyCore (IntPtr method, IntPtr @delegate, IntPtr context)
		{
			var target = ObjectWrapper.Convert (@delegate) as Delegate;
			if (target == null)
				return IntPtr.Zero;
			return BlockSignature.For (target.GetType ()).CreateBlock (target);
		}
	}
}
