"""A first look at pydravent on the default (WebGPU) device."""
import numpy as np

import pydravent as pd

dev = pd.Device()  # "wgpu" by default; Device("cuda") on a machine with an NVIDIA driver
print("device backend:", dev.backend_name)

a = pd.Array([1.0, 2.0, 3.0, 4.0, 5.0, 6.0], dev)
print("a:", a.tolist(), "shape", a.shape)

m = a.reshape([2, 3])
print("reshaped:", m.shape, "len", m.len)

x = pd.Array.from_numpy(np.linspace(0.0, 1.0, 5, dtype=np.float32), dev)
print("from NumPy and back:", x.to_numpy())

z = pd.Array.zeros(4, dev)
print("zeros:", z.tolist())

# Element-wise math: operators take arrays of one shape or numbers on either side.
rng = np.random.default_rng(0)
u = rng.uniform(0.5, 2.0, 6).astype(np.float32)
v = rng.uniform(0.5, 2.0, 6).astype(np.float32)
U, V = pd.Array.from_numpy(u, dev), pd.Array.from_numpy(v, dev)
with np.printoptions(precision=5, suppress=True):
    print("u * v + 1       :", ((U * V) + 1.0).to_numpy(), "  NumPy:", u * v + 1)
    print("exp(u) / v      :", (U.exp() / V).to_numpy(), "  NumPy:", np.exp(u) / v)
    print("2 ** u          :", (2 ** U).to_numpy(), "  NumPy:", 2**u)

    # Reductions return one-element arrays; the value stays on the device until read.
    def first(x):
        return f"{x.tolist()[0]:.6g}"

    print("sum, mean, max  :", first(U.sum()), first(U.mean()), first(U.max()),
          "  NumPy:", f"{u.sum():.6g} {u.mean():.6g} {u.max():.6g}")
    print("L2 norm         :", first(U.norm_l2()), "  NumPy:", f"{np.linalg.norm(u):.6g}")
    grid = U.reshape([2, 3])
    print("column sums     :", grid.sum_axis(0).to_numpy(), "  NumPy:", u.reshape(2, 3).sum(axis=0))

    # A matrix product and a determinant.
    a_host = rng.normal(size=(4, 4)).astype(np.float32)
    b_host = rng.normal(size=(4, 3)).astype(np.float32)
    A = pd.Array.from_numpy(a_host.ravel(), dev).reshape([4, 4])
    B = pd.Array.from_numpy(b_host.ravel(), dev).reshape([4, 3])
    AB = A.matmul(B)
    print("A @ B, shape", AB.shape)
    print(AB.to_numpy().reshape(AB.shape))
    print("NumPy:")
    print(a_host @ b_host)
    print("det(A)          :", first(A.det()), "  NumPy:", f"{np.linalg.det(a_host):.6g}")
    print("rank(A)         :", A.matrix_rank(), "  NumPy:", np.linalg.matrix_rank(a_host))

    # Decompositions: LU with partial pivoting gives A[perm] = L·U; the singular values
    # next to NumPy's.
    L, Uf, perm = pd.lu(A)
    l, uf = L.to_numpy().reshape(L.shape), Uf.to_numpy().reshape(Uf.shape)
    print("lu(A): perm", perm)
    print("L:")
    print(l)
    print("U:")
    print(uf)
    print("max |A[perm] - L U|:", f"{np.abs(a_host[perm] - l @ uf).max():.2g}")
    print("singular values :", pd.singular_values(A).to_numpy(), "  NumPy:", np.linalg.svd(a_host, compute_uv=False))
