"""Database mappers of the billing service."""


class Invoice(Base):
    __tablename__ = 'invoices'


class Payment(models.Model):
    class Meta:
        db_table = "app.payments"


if db_table == 'x':
    my_db_table = 'not_a_table'

def class_name():
    return 'x'
