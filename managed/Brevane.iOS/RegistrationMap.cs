// A read-only view of the registration map that generated native code hands
// to the host: which native class stands for which managed type, and the
// token table through which the map and the generated bridge methods name
// managed types and methods.
//
// The map is native static data, never freed and no longer written once the
// runtime is initialized, so it is read in place, by the offsets and strides
// of its native layout. Only the indexes over it are built here, on first use.
using System;
using System.Collections.Generic;
using System.Reflection;
using System.Runtime.InteropServices;
using Foundation;

namespace ObjCRuntime {

	unsafe sealed class RegistrationMap {
		// RegistrationMap: 88 bytes.
		const int AssembliesOffset = 0;
		const int ClassMapOffset = 8;
		const int TokenReferencesOffset = 16;
		const int SkippedMapOffset = 24;
		const int ProtocolWrapperMapOffset = 32;
		const int AssemblyCountOffset = 56;
		const int ClassMapCountOffset = 60;
		const int NestedTypeCountOffset = 64;
		const int TokenReferenceCountOffset = 68;
		const int SkippedMapCountOffset = 72;
		const int ProtocolWrapperCountOffset = 76;

		// Rows: class map entries are packed (handle, type) at a 12-byte stride;
		// token references are (assembly name, module token, token); the
		// skipped and protocol-wrapper maps hold pairs of 32-bit values.
		const int ClassMapStride = 12;
		const int ClassTypeOffset = 8;
		const int TokenReferenceStride = 16;
		const int ModuleTokenOffset = 8;
		const int TokenOffset = 12;
		const int PairStride = 8;

		const uint TypeDefTable = 0x02;
		const uint MethodDefTable = 0x06;

		// What every table uses for "no token".
		internal const uint NoToken = 0xFFFFFFFF;

		static readonly object open_lock = new object ();
		static RegistrationMap current;
		static volatile bool opened;

		readonly byte* class_map;
		readonly byte* token_references;
		readonly byte* skipped_map;
		readonly byte* protocol_wrapper_map;

		internal readonly int AssemblyCount;
		internal readonly int ClassCount;
		internal readonly int NestedTypeCount;
		internal readonly int TokenReferenceCount;
		internal readonly int SkippedTypeCount;
		internal readonly int ProtocolWrapperCount;

		readonly object index_lock = new object ();
		readonly MemberInfo [] members;                 // by token row, resolved on demand
		readonly Dictionary<IntPtr, Module> modules = new Dictionary<IntPtr, Module> (); // by assembly name pointer
		Dictionary<IntPtr, int> rows_by_class;          // class handle -> class row
		Dictionary<Module, Dictionary<int, uint>> ids_by_token; // metadata token -> TokenId, per module

		RegistrationMap (byte* map)
		{
			class_map = ReadPointer (map, ClassMapOffset);
			token_references = ReadPointer (map, TokenReferencesOffset);
			skipped_map = ReadPointer (map, SkippedMapOffset);
			protocol_wrapper_map = ReadPointer (map, ProtocolWrapperMapOffset);
			AssemblyCount = ReadCount (map, AssemblyCountOffset, ReadPointer (map, AssembliesOffset));
			ClassCount = ReadCount (map, ClassMapCountOffset, class_map);
			TokenReferenceCount = ReadCount (map, TokenReferenceCountOffset, token_references);
			SkippedTypeCount = ReadCount (map, SkippedMapCountOffset, skipped_map);
			ProtocolWrapperCount = ReadCount (map, ProtocolWrapperCountOffset, protocol_wrapper_map);
			NestedTypeCount = *(int*) (map + NestedTypeCountOffset);
			if (NestedTypeCount < 0 || NestedTypeCount > ClassCount)
				throw new InvalidOperationException (string.Format ("The registration map has {0} nested-type rows in {1} class rows.", NestedTypeCount, ClassCount));
			members = new MemberInfo [TokenReferenceCount];
		}

		static byte* ReadPointer (byte* map, int offset)
		{
			return *(byte**) (map + offset);
		}

		// A table without rows may have a null pointer; one with rows may not.
		static int ReadCount (byte* map, int offset, byte* table)
		{
			int count = *(int*) (map + offset);
			if (count < 0 || (count > 0 && table == null))
				throw new InvalidOperationException (string.Format ("The registration map's count at offset {0} is {1} for a table at 0x{2:x}.", offset, count, (long) table));
			return count;
		}

		// The map the host passed to Runtime.Initialize, or null when it passed
		// none or one that was not generated from this assembly.
		internal static RegistrationMap Current {
			get {
				if (opened)
					return current;
				// Before Initialize the host has not said yet; nothing is decided.
				if (!Runtime.IsInitialized)
					return null;
				lock (open_lock) {
					if (!opened) {
						current = Open ((byte*) Runtime.RegistrationMap);
						opened = true;
					}
					return current;
				}
			}
		}

		static RegistrationMap Open (byte* pointer)
		{
			if (pointer == null)
				return null;
			string problem;
			try {
				var map = new RegistrationMap (pointer);
				if (map.ClassCount == 0)
					return map;
				// Row 0 is NSObject in every map generated from this assembly. A
				// map of another build names some other type there, or none.
				Type first = map.ResolveType (map.GetClassType (0));
				if (first == typeof (NSObject))
					return map;
				problem = string.Format ("its first class row is {0}, not {1}", first.FullName, typeof (NSObject).FullName);
			} catch (Exception e) {
				problem = e.Message;
			}
			Console.Error.WriteLine ("Brevane.iOS: The registration map was not generated from this {0} ({1}); classes are looked up by name.",
				typeof (NSObject).Assembly.ManifestModule.Name, problem);
			return null;
		}

		// Class map

		internal IntPtr GetClassHandle (int row)
		{
			CheckRow (row, ClassCount, "class map");
			return *(IntPtr*) (class_map + row * ClassMapStride);
		}

		internal uint GetClassType (int row)
		{
			CheckRow (row, ClassCount, "class map");
			return *(uint*) (class_map + row * ClassMapStride + ClassTypeOffset);
		}

		// The managed type of a class row: always an NSObject subclass.
		internal Type GetClassRowType (int row)
		{
			Type type = ResolveType (GetClassType (row));
			if (!typeof (NSObject).IsAssignableFrom (type))
				throw new InvalidOperationException (string.Format (
					"Row {0} of the class map names {1}, which is no NSObject subclass: the map does not belong to this assembly.", row, type.FullName));
			return type;
		}

		// The row of a native class, or -1. Rows whose class is not available
		// (handle 0) match nothing.
		internal int FindClassRow (IntPtr cls)
		{
			if (cls == IntPtr.Zero)
				return -1;
			lock (index_lock) {
				if (rows_by_class == null) {
					var rows = new Dictionary<IntPtr, int> (ClassCount);
					for (int row = 0; row < ClassCount; row++) {
						IntPtr handle = GetClassHandle (row);
						if (handle != IntPtr.Zero && !rows.ContainsKey (handle))
							rows [handle] = row;
					}
					rows_by_class = rows;
				}
				int found;
				return rows_by_class.TryGetValue (cls, out found) ? found : -1;
			}
		}

		// The class row of a type, by binary search over the rows sorted by
		// TokenId: among the nested-type group for a nested type, among the
		// others for a top-level one. -1 when the type has no row of its own.
		internal int FindClassRow (uint typeId, bool nested)
		{
			int lo = nested ? ClassCount - NestedTypeCount : 0;
			int hi = nested ? ClassCount : ClassCount - NestedTypeCount;
			while (lo < hi) {
				int mid = lo + (hi - lo) / 2;
				uint id = GetClassType (mid);
				if (id == typeId)
					return mid;
				if (id < typeId)
					lo = mid + 1;
				else
					hi = mid;
			}
			return -1;
		}

		// Skipped types: the class row serving a type that has none of its own,
		// or -1.
		internal int FindSkippedClassRow (uint typeId)
		{
			int lo = 0, hi = SkippedTypeCount;
			while (lo < hi) {
				int mid = lo + (hi - lo) / 2;
				uint id = *(uint*) (skipped_map + mid * PairStride);
				if (id == typeId) {
					int row = (int) *(uint*) (skipped_map + mid * PairStride + 4);
					CheckRow (row, ClassCount, "class map");
					return row;
				}
				if (id < typeId)
					lo = mid + 1;
				else
					hi = mid;
			}
			return -1;
		}

		// Protocol wrappers, as the host finds them.
		internal uint FindProtocolWrapper (uint protocolId)
		{
			return brevane_find_protocol_wrapper_type (protocolId);
		}

		[DllImport ("__Internal")]
		static extern uint brevane_find_protocol_wrapper_type (uint protocol_type);

		// Tokens

		// The managed type or method a TokenId names.
		internal MemberInfo Resolve (uint tokenId)
		{
			int row = RowOf (tokenId);
			lock (index_lock) {
				MemberInfo member = members [row];
				if (member != null)
					return member;
			}
			byte* reference = token_references + row * TokenReferenceStride;
			uint moduleToken = *(uint*) (reference + ModuleTokenOffset);
			int token = *(int*) (reference + TokenOffset);
			Module module = GetModule (*(IntPtr*) reference, moduleToken);
			MemberInfo resolved;
			switch ((uint) token >> 24) {
			case TypeDefTable:
				resolved = module.ResolveType (token);
				break;
			case MethodDefTable:
				resolved = module.ResolveMethod (token);
				break;
			default:
				throw new ArgumentException (string.Format ("The TokenId 0x{0:x} names the metadata token 0x{1:x8}, which is neither a type nor a method definition.", tokenId, token));
			}
			lock (index_lock)
				members [row] = resolved;
			return resolved;
		}

		internal Type ResolveType (uint tokenId)
		{
			var type = Resolve (tokenId) as Type;
			if (type == null)
				throw new ArgumentException (string.Format ("The TokenId 0x{0:x} names a method, not a type.", tokenId));
			return type;
		}

		internal MethodBase ResolveMethod (uint tokenId)
		{
			var method = Resolve (tokenId) as MethodBase;
			if (method == null)
				throw new ArgumentException (string.Format ("The TokenId 0x{0:x} names a type, not a method.", tokenId));
			return method;
		}

		// The TokenId of a type or method, or NoToken when the map does not name
		// it. A constructed generic type is named by its definition.
		internal uint GetTokenId (MemberInfo member)
		{
			if (member == null)
				throw new ArgumentNullException (nameof (member));
			var type = member as Type;
			if (type != null && type.IsGenericType && !type.IsGenericTypeDefinition)
				member = type.GetGenericTypeDefinition ();
			lock (index_lock) {
				if (ids_by_token == null)
					ids_by_token = IndexTokens ();
				Dictionary<int, uint> ids;
				uint id;
				if (ids_by_token.TryGetValue (member.Module, out ids) && ids.TryGetValue (member.MetadataToken, out id))
					return id;
			}
			return NoToken;
		}

		// Called with index_lock held.
		Dictionary<Module, Dictionary<int, uint>> IndexTokens ()
		{
			var index = new Dictionary<Module, Dictionary<int, uint>> ();
			for (int row = 0; row < TokenReferenceCount; row++) {
				byte* reference = token_references + row * TokenReferenceStride;
				Module module = GetModule (*(IntPtr*) reference, *(uint*) (reference + ModuleTokenOffset));
				Dictionary<int, uint> ids;
				if (!index.TryGetValue (module, out ids))
					index [module] = ids = new Dictionary<int, uint> ();
				ids [*(int*) (reference + TokenOffset)] = (uint) row * 2 + 1;
			}
			return index;
		}

		int RowOf (uint tokenId)
		{
			if ((tokenId & 1) == 0)
				throw new ArgumentException (string.Format ("0x{0:x} is not a TokenId: TokenIds are odd.", tokenId));
			uint row = (tokenId - 1) / 2;
			if (row >= (uint) TokenReferenceCount)
				throw new ArgumentOutOfRangeException (nameof (tokenId), string.Format ("The TokenId 0x{0:x} names the token row {1}; the map has {2}.", tokenId, row, TokenReferenceCount));
			return (int) row;
		}

		// The module a token row names: the assembly by its name (the same
		// pointer for every row of an assembly, so it is resolved once), and
		// its manifest module, the only module of the binding's assemblies.
		Module GetModule (IntPtr assemblyName, uint moduleToken)
		{
			lock (index_lock) {
				Module module;
				if (modules.TryGetValue (assemblyName, out module))
					return module;
				if (moduleToken != 0x00000001)
					throw new ArgumentException (string.Format ("The registration map names the module 0x{0:x8}; only the manifest module (0x00000001) is supported.", moduleToken));
				string name = Utf8.FromNative (assemblyName);
				Assembly assembly = FindAssembly (name);
				if (assembly == null)
					throw new InvalidOperationException (string.Format ("The registration map names the assembly '{0}', which is not loaded.", name));
				module = assembly.ManifestModule;
				modules [assemblyName] = module;
				return module;
			}
		}

		static Assembly FindAssembly (string name)
		{
			Assembly binding = typeof (NSObject).Assembly;
			if (name == binding.GetName ().Name)
				return binding;
			foreach (var assembly in AppDomain.CurrentDomain.GetAssemblies ()) {
				if (assembly.GetName ().Name == name)
					return assembly;
			}
			return null;
		}

		static void CheckRow (int row, int count, string table)
		{
			if (row < 0 || row >= count)
				throw new ArgumentOutOfRangeException (nameof (row), string.Format ("Row {0} of the {1}, which has {2}.", row, table, count));
		}
	}
}
