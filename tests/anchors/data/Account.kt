package com.acme.billing

@Entity
@Table(name = "accounts")
data class Account(val id: Long)

sealed interface Event

companion object Factory

enum class Color { RED, GREEN }

public final class AccountRepository {
}
